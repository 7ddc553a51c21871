#include <Kalvorn/UserDirectory.h>

#include <atomic>

namespace {
std::atomic<ISalUserDirectory*> g_directory{nullptr};
}  // namespace

ISalUserDirectory* SalUserDirectory() { return g_directory.load(std::memory_order_acquire); }

ISalUserDirectory* PublishSalUserDirectory(ISalUserDirectory* directory) {
  return g_directory.exchange(directory, std::memory_order_acq_rel);
}
