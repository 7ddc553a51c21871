// Folder-tree operations over POSIX calls. Copies use copy_file_range (the
// kernel copies, or shares extents where the file system can) and spread the
// files of a large tree over a few threads; folders are made writable while
// they are filled and get their own mode back at the end, so a read-only tree
// from a disc can be copied and later deleted.
#include <win32/treeops.h>
#include <win32/mediafile.h>
#include <win32/readdir.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zek {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Progress is for a person watching: only on a terminal, never into a log or a pipe.
void PrintProgress(std::string_view title) {
  if (!title.empty() && ::isatty(STDERR_FILENO))
    std::fprintf(stderr, "%.*s\n", static_cast<int>(title.size()), title.data());
}

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::error_code MakeFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return ec;
}

// Copies the bytes of one open file to another.
std::error_code CopyData(int in, int out, off_t size) {
  off_t left = size;
  bool kernelCopy = true;
  while (left > 0 && kernelCopy) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) break;  // the file shrank under us; the read loop below settles it
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EPERM) {
      kernelCopy = false;
      break;
    }
    return LastError();
  }
  if (kernelCopy && left == 0) {
    // Make sure nothing was appended since the size was taken.
    char probe;
    ssize_t more = read(in, &probe, 1);
    if (more == 0) return {};
    if (more < 0) return LastError();
    if (lseek(in, -1, SEEK_CUR) < 0) return LastError();
  }
  // No memory for the buffer fails this file, with both files still closed by
  // the caller.
  constexpr size_t kBufferBytes = 1 << 20;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]);
  if (!buffer) return std::make_error_code(std::errc::not_enough_memory);
  for (;;) {
    ssize_t n = read(in, buffer.get(), kBufferBytes);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      done += w;
    }
  }
}

std::error_code CopyFile(const std::string& from, const std::string& to, const struct stat& st) {
  // What the walk saw may have been replaced since: only a file is read, and a
  // FIFO put there is not waited on.
  int in = zek::OpenMediumFile(from);
  if (in < 0) return LastError();
  int out = zek::OpenRegularFileForWriting(to, O_CREAT | O_TRUNC, 0600);
  // A link, a read-only file, or what is no file (a FIFO, not waited on) in
  // the way is replaced, as the shell replaces it.
  if (out < 0 && (errno == ELOOP || errno == EACCES || errno == ETXTBSY || errno == ENXIO || errno == EINVAL)) {
    if (unlink(to.c_str()) == 0) out = zek::OpenRegularFileForWriting(to, O_CREAT | O_EXCL, 0600);
  }
  if (out < 0) {
    std::error_code ec = LastError();
    close(in);
    return ec;
  }
  std::error_code ec = CopyData(in, out, st.st_size);
  if (!ec && fchmod(out, st.st_mode & 0777) != 0) ec = LastError();
  if (!ec) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);  // best effort, as for any copy
  }
  if (close(out) != 0 && !ec) ec = LastError();
  close(in);
  return ec;
}

std::error_code CopyLink(const std::string& from, const std::string& to) {
  char target[4096];
  ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
  if (n < 0) return LastError();
  target[static_cast<size_t>(n)] = 0;
  unlink(to.c_str());
  if (symlink(target, to.c_str()) != 0) return LastError();
  return {};
}

struct FileJob {
  std::string from, to;
  struct stat st;
};
struct FolderFix {
  std::string path;
  struct stat st;
};

// Creates the folders of the tree and lists its files and links.
std::error_code Plan(const std::string& from, const std::string& to, std::vector<FileJob>& files,
                     std::vector<FolderFix>& folders) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return LastError();
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) files.push_back({from, to, st});
    return {};  // devices, pipes and sockets have no place in a copied tree
  }
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) {
    if (!S_ISDIR(existing.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (chmod(to.c_str(), (existing.st_mode & 0777) | 0700) != 0) return LastError();
  } else if (mkdir(to.c_str(), 0700) != 0) {
    return LastError();
  }
  folders.push_back({to, st});
  DIR* dir = opendir(from.c_str());
  if (!dir) return LastError();
  std::vector<std::string> names;
  int error = 0;
  while (dirent* e = ReadFolderEntry(dir, error)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::error_code ec = error ? std::error_code(error, std::generic_category()) : std::error_code{};
  closedir(dir);
  if (ec) return ec;
  for (const std::string& name : names) {
    ec = Plan(Join(from, name), Join(to, name), files, folders);
    if (ec) return ec;
  }
  return {};
}

std::error_code RunFileJobs(const std::vector<FileJob>& files) {
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::error_code first;
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size() || failed.load()) return;
      const FileJob& job = files[i];
      std::error_code ec;
      // An allocation that fails inside a job fails that file: an exception
      // leaving a helper, or the calling thread while helpers run, would end
      // the process.
      try {
        ec = S_ISLNK(job.st.st_mode) ? CopyLink(job.from, job.to) : CopyFile(job.from, job.to, job.st);
      } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
      }
      if (ec) {
        std::lock_guard<std::mutex> guard(lock);
        if (!first) first = ec;
        failed = true;
      }
    }
  };
  // Many small files are bound by system-call latency; a few threads overlap it.
  unsigned threads = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 8);
  if (files.size() < 16) threads = 1;
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads);
  } catch (const std::bad_alloc&) {
    threads = 1;
  }
  for (unsigned t = 1; t < threads; ++t) {
    // A helper that cannot be started (out of threads, or of memory for the
    // thread or its state) is no error: the calling thread and those started
    // share the files.
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  worker();
  for (auto& t : pool) t.join();
  return first;
}

std::error_code CopyTreeQuiet(const std::string& source, const std::string& destFolder) {
  std::string name = BaseName(source);
  if (name.empty() || name == "." || name == "..")
    return std::make_error_code(std::errc::invalid_argument);
  if (std::error_code ec = MakeFolders(destFolder)) return ec;
  std::vector<FileJob> files;
  std::vector<FolderFix> folders;
  std::error_code ec = Plan(source, Join(destFolder, name), files, folders);
  if (!ec) ec = RunFileJobs(files);
  // Deepest folders first, so a read-only parent does not block its children.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    chmod(it->path.c_str(), it->st.st_mode & 0777);
    struct timespec times[2] = {it->st.st_atim, it->st.st_mtim};
    utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return ec;
}

// Empties an open folder; the caller removes the folder itself.
std::error_code RemoveContents(int dirFd) {
  int listFd = dup(dirFd);
  if (listFd < 0) return LastError();
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return LastError();
  }
  std::vector<std::string> names;
  int error = 0;
  while (dirent* e = ReadFolderEntry(dir, error)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  if (error != 0) return std::error_code(error, std::generic_category());
  bool madeWritable = false;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return LastError();
    }
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno != EACCES) return LastError();
        if (fchmodat(dirFd, name.c_str(), 0700, 0) != 0) return LastError();
        child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return LastError();
      }
      std::error_code ec = RemoveContents(child);
      close(child);
      if (ec) return ec;
    }
    if (unlinkat(dirFd, name.c_str(), flags) != 0) {
      if (errno == ENOENT) continue;
      if (errno != EACCES || madeWritable) return LastError();
      // A read-only folder (copied from a disc) is made writable to be emptied.
      if (fchmod(dirFd, 0700) != 0) return LastError();
      madeWritable = true;
      if (unlinkat(dirFd, name.c_str(), flags) != 0) return LastError();
    }
  }
  return {};
}

std::error_code DeleteTreeQuiet(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : LastError();
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? std::error_code{} : LastError();
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && chmod(path.c_str(), 0700) == 0)
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastError();
  std::error_code ec = RemoveContents(fd);
  close(fd);
  if (ec) return ec;
  return rmdir(path.c_str()) == 0 ? std::error_code{} : LastError();
}

std::error_code MoveTreeQuiet(const std::string& source, const std::string& destFolder) {
  std::string name = BaseName(source);
  if (name.empty() || name == "." || name == "..")
    return std::make_error_code(std::errc::invalid_argument);
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return LastError();
  if (std::error_code ec = MakeFolders(destFolder)) return ec;
  std::string target = Join(destFolder, name);
  if (rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno == EXDEV) {
    if (std::error_code ec = CopyTreeQuiet(source, destFolder)) return ec;
    return DeleteTreeQuiet(source);
  }
  if ((errno == ENOTEMPTY || errno == EEXIST) && S_ISDIR(st.st_mode)) {
    // The destination holds a folder of the same name with content: merge.
    DIR* dir = opendir(source.c_str());
    if (!dir) return LastError();
    std::vector<std::string> children;
    int error = 0;
    while (dirent* e = ReadFolderEntry(dir, error)) {
      std::string child = e->d_name;
      if (child != "." && child != "..") children.push_back(Join(source, child));
    }
    closedir(dir);
    if (error != 0) return std::error_code(error, std::generic_category());
    for (const std::string& child : children)
      if (std::error_code ec = MoveTreeQuiet(child, target)) return ec;
    return rmdir(source.c_str()) == 0 ? std::error_code{} : LastError();
  }
  return LastError();
}

}  // namespace

std::error_code CopyTree(const std::string& source, const std::string& destFolder,
                         std::string_view progressTitle) {
  PrintProgress(progressTitle);
  return CopyTreeQuiet(source, destFolder);
}

std::error_code MoveTree(const std::string& source, const std::string& destFolder,
                         std::string_view progressTitle) {
  PrintProgress(progressTitle);
  return MoveTreeQuiet(source, destFolder);
}

std::error_code DeleteTree(const std::string& path, std::string_view progressTitle) {
  PrintProgress(progressTitle);
  return DeleteTreeQuiet(path);
}

}  // namespace zek
