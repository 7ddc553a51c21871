#!/usr/bin/env python3
"""The soak run: the system as its users' machines run it, for a bounded time.

usage: soak.py [--seconds N] [options] <bin folder> <soak folder>

On a sample disc of a few hundred studies (ZekSampleDisc), in a private
runtime, home, registry, log and temporary folder under <soak folder> (nothing
of the user's is touched), it runs real ZekViewerClient loops over the whole
road (open the disc, list the studies, open each, read its images,
presentations and bookmarks; `--json --all`), and meanwhile:

  - kills (-9), stops and continues random clients, some while their calls are
    in flight, and adds clients whose event sink answers slowly;
  - kills the SAL server (Kalvorn) now and then: the next client must start a
    new one by activation;
  - runs the notification server and the bridge (on 127.0.0.1 only) with
    observers (two local, two through the bridge, one stopped for a while, one
    that is killed and comes back) and posters (ZekNotifyPeer).

Then, each alone and with its own verdict, the phases (--phases): the SAL
server stopped past its activation deadline under a held session (salstop),
observers that read slowly (slowread), the bridge stopped past a poster's send
deadline (bridgestop), the bridge killed and started again (bridgekill),
the bridge stopped for under a second now and then (bridgelate),
large posts to observers that never read (bigpost), opens, reads and directory
reads of the servers' files failing now and then (failread), the disc failing now and then and
slowly, its looks too, while clients read (flakydisc), a client's own session object that
stalls (ownsession), a large body sent to a stopped SAL server (bigbody),
bookmark bodies added by two clients (bookmarks), peers of the same user
that hold the SAL server's frame budget with frames begun and not finished
while clients read (budget), peers that take secure tickets until told to try
again and go without releasing them while clients sign in (tickets), the user's own
log folder removed under a SAL server that writes into it (tracegone), the
disc's launcher copying, moving and deleting the viewer's caches, killed at
a random moment (launch), the trace, registry and notification-data
folders on a small file system that fills (fulldisc; as root, else
skipped), and this host's notification server stopped with its listen queue
full while a poster posts (notifystop). The mixed run gets what the phases'
budget leaves of the run's seconds, a minute at least: a short run lasts
longer than asked.

Every answer is compared with the answer of one client run alone first;
failures are counted by reason; every notification must reach each observer
once and in post order (the one that goes away: in order and once, and all
that was posted after its last return); the servers' memory, threads and
descriptors are sampled every few seconds. It talks only to this machine, stops
by itself, and ends every process it started by that process's id.

Exit status: 0 clean; 1 a fault (an answer that differs, a notification lost,
repeated or reordered, an undisturbed client or poster that failed, a server
whose memory, threads or descriptors keep growing, a process left running, a
server the soak keeps for the whole run that ended, a phase's peer or program
that hung);
2 the run could not be set up; 3 no fault, but a part asked for was not judged
(a phase skipped, or no server sampled long enough to judge its trend). Logs stay in <soak folder>/logs.
"""
import argparse
import collections
import json
import math
import os
import random
import re
import shlex
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import uuid

NOTIFICATION = "SOAK"
# What the phase with the notification server stopped posts, and its observer takes.
STOPPED_NOTIFICATION = "SOAK_STOPPED"


class Fault(Exception):
    pass


def now():
    return time.monotonic()


def kill_launch(p, wrapped):
    """Kills a launch at once: whether it was still running. A wrapped one
    (its own process namespace) is killed through the namespace's first
    process, whose death kills and waits for every other in it, so once
    `p` (unshare) has ended nothing of the launch runs on; killing unshare
    itself would leave the launcher running for a moment after its wait."""
    target = p.pid
    if wrapped:
        try:
            with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                first = f.read().split()
        except OSError:
            first = []
        # Before unshare has made it (or where children cannot be listed):
        # unshare itself, as nothing of the launch runs yet.
        target = int(first[0]) if first else p.pid
    try:
        os.kill(target, signal.SIGKILL)
    except ProcessLookupError:
        return False
    return True


# The seconds the launch phase gives the viewer a launcher started to write
# its line, once the launcher has ended.
VIEWER_SECONDS = 10


def launch_wrap(status_file, seconds=VIEWER_SECONDS):
    """The wrap of a launch run as root: a process namespace of its own,
    where a shell runs the launcher, writes the launcher's exit status to
    `status_file`, then waits while another process of the namespace runs
    (the viewer the launcher started, writing its line), `seconds` at most,
    before the namespace ends with every process left in it. Under
    --mount-proc its /proc lists that namespace only; the viewers it inherits
    from the launcher are reaped while it waits for each `sleep`."""
    # Centiseconds since boot, from /proc/uptime's two decimals ("1" before
    # them keeps a leading 0 from reading as octal).
    clock = 'cs() { read t _ </proc/uptime; c=$(( ${t%.*} * 100 + 1${t#*.} - 100 )); }'
    others = 'others() { for d in /proc/[0-9]*; do [ "$d" = /proc/$$ ] || return 0; done; return 1; }'
    return ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL", "sh", "-c",
            f'{clock}; {others}; "$0" "$@"; s=$?; echo $s > {shlex.quote(status_file)}; cs; '
            f'end=$((c + {round(seconds * 100)})); while cs; [ $c -lt $end ] && others; do sleep 0.01; done; exit $s']


def launch_said(status_file):
    """The launcher's exit status the wrap wrote, or None before it ended
    (or where a kill cut the write)."""
    try:
        with open(status_file) as f:
            said = f.read().strip()
    except OSError:
        return None
    return int(said) if said else None


def launch_outcome(killed, status_file, returncode, wrapped):
    """Whether a round's launcher was killed at its work, the crash it died
    of when it ended by itself (else None), and whether the kill cut the
    wrap's wait after it: a wrapped launcher whose status was written had
    ended, and a kill then met only the wait, ending the viewer it started
    with the namespace, maybe before the viewer's line (a kill decided just
    before the status was written)."""
    said = launch_said(status_file) if wrapped else None
    if said is not None:
        return False, launch_crash(said, True), killed
    # A bare launcher's status is its own: a kill that met it already ended
    # (its zombie) left the status it ended with, and its viewer running.
    if killed and (wrapped or returncode == -signal.SIGKILL):
        return True, None, False
    return False, launch_crash(returncode, wrapped), False


def launch_status(status_file, returncode, wrapped):
    """A round's launcher's own exit status: the one the wrap wrote, else the
    round's (through the wrap's shell, 128 + a signal)."""
    said = launch_said(status_file) if wrapped else None
    return said if said is not None else returncode


def round_failure(status, stderr):
    """What the exit status of a launch round that ended by itself, by no
    signal, says against the launcher: None for exit 0 or a refusal because a
    program runs (what those must have done, and whether that program runs,
    is judged apart), else the failure (a viewer not started, a cache not
    deleted, a lock not had)."""
    if status == 0 or (status == 2 and "is running" in stderr):
        return None
    return f"the launcher ended with exit {status}: {stderr.strip()[-200:] or '(nothing on stderr)'}"


# The programs whose running makes the launcher refuse, as it names them.
LAUNCH_BLOCKERS = ("kalvorn", "pomvrey", "tillock")
# What the launcher says of a program it found running: its name, its process
# and, where the launcher could read it, its place.
RUNNING_CLAIM = re.compile(r"(\S+) \(process (\d+)(?:, ([^)\n]*))?\) is running")


def program_key(name):
    """A program's name as the launcher compares it: without case or ".exe"."""
    name = name.lower()
    return name[:-4] if name.endswith(".exe") else name


def process_ids():
    """The ids of the processes this process can see now."""
    try:
        return {int(n) for n in os.listdir("/proc") if n.isdigit()}
    except OSError:
        return set()


def running_claim_failure(stderr, wrapped, seen, launcher_pid=None):
    """Why a launcher's saying that a program runs ("Kalvorn (process 12,
    /c/bin/Kalvorn) is running") cannot be true, else None. In a namespace of
    its own (wrapped) nothing runs but the launch: no such claim is. Bare, a
    claim names a program the launcher looks for, in a process other than the
    launcher that runs as that program now (another user's is taken at its
    word: its place cannot be read), or that ran when the launch began (`seen`,
    process ids), or whose place the launcher could not read (another user's,
    which may have ended since)."""
    if "is running" not in stderr:
        return None
    claims = RUNNING_CLAIM.findall(stderr)
    if not claims:
        return f"it said a program is running and named no process: {stderr.strip()[-200:]}"
    for name, pid_text, path in claims:
        pid = int(pid_text)
        said = f"{name} (process {pid}{', ' + path if path else ''})"
        if wrapped:
            return f"it said {said} is running, where nothing but the launch runs"
        if program_key(name) not in LAUNCH_BLOCKERS or (
                path and program_key(os.path.basename(path)) != program_key(name)) or pid == launcher_pid:
            return f"it said {said} is running, which is no program it looks for"
        try:
            owner = os.stat(f"/proc/{pid}").st_uid
        except OSError:
            if pid in seen or not path:
                continue
            return f"it said {said} is running, and no such process ran"
        if owner != os.geteuid():
            continue
        try:
            runs = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue  # a zombie, or a process that has just ended
        if program_key(os.path.basename(runs.removesuffix(" (deleted)"))) != program_key(name):
            return f"it said {said} is running, and process {pid} runs {runs}"
    return None


def launch_crash(status, wrapped):
    """The crash a launch that ended by itself died of, else None: a signal
    (through the wrap's shell, the status 128 + the signal)."""
    if wrapped and status is not None and 128 < status < 160:
        return death_by_signal(128 - status)
    return death_by_signal(status)


def stopped_server_findings(stuck_code, after_code, after_err, got):
    """What the phase with the notification server stopped finds, from the
    exit statuses of the poster held by the stopped server (NS1) and of the
    one after it went on (NS2), and the senders its observer got: a post
    said done must arrive; a poster that failed said so."""
    found = []
    if after_code != 0:
        found.append("a poster could not post once the notification server went on: " + after_err.strip()[:200])
    elif "NS2:1" not in got:
        found.append("a post made once the notification server went on never reached its observer (the poster "
                     "said it was done)")
    if death_by_signal(stuck_code):
        found.append(f"the poster held by the stopped notification server died by {death_by_signal(stuck_code)}")
    elif stuck_code == 0 and "NS1:1" not in got:
        found.append("a poster said it posted while the notification server was stopped, and its post never "
                     "reached the observer")
    return found


def death_by_signal(status):
    """The name of the signal a process died by, when it is one the soak
    never sends to end a process (a crash: SIGSEGV, SIGABRT, SIGBUS ...),
    else None."""
    crashed = deaths_by_signal([status])
    return next(iter(crashed)) if crashed else None


def deaths_by_signal(statuses):
    """{signal name: how many} of the processes among `statuses` (their exit
    statuses) that died by a signal other than the SIGTERM or SIGKILL they are
    ended with here: a refusal to start is a status, a death by SIGSEGV or
    SIGABRT is a crash."""
    return collections.Counter(signal_name(-s) for s in statuses
                               if s is not None and s < 0 and -s not in (signal.SIGTERM, signal.SIGKILL))


def signal_name(number):
    """A signal's name, also for one Python's enum does not name (the
    real-time signals, those the C library keeps for itself)."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def unreaped_status(pid):
    """The exit status of a child of this process that has ended (-N for a
    signal), without waiting for it: it stays a zombie, so its id is not
    given to another process while the soak may still signal it. None while
    it runs."""
    try:
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return None
    if info is None or info.si_pid == 0:
        return None
    return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status


def how_ended(status):
    """How a process ended, from its exit status: "died by SIGSEGV" or
    "exit 2"."""
    return f"died by {signal_name(-status)}" if status < 0 else f"exit {status}"


def disc_differences(ref, data, studies):
    """What the reference answer `ref` says otherwise than the disc maker wrote
    into the data folder `data` (studies 1001.., a folder of DICOM images per
    series, the presentation and bookmark files of each study), read from the
    disc's own folders, not through the product."""
    found = []
    want = list(range(1001, 1001 + studies))
    listed = {st.get("id"): st for st in ref.get("studies", [])}
    opened = {st.get("id"): st for st in ref.get("openedStudies", [])}
    if sorted(listed) != want or sorted(opened) != want:
        found.append(f"studies listed {sorted(listed)[:3]}..., opened {sorted(opened)[:3]}..., the disc holds "
                     f"{want[0]}..{want[-1]}")
    for sid in want:
        folder = os.path.join(data, str(sid))
        try:
            names = os.listdir(folder)
        except OSError as e:
            found.append(f"study {sid}: its folder on the disc: {e.strerror}")
            continue
        series = sorted(n for n in names if n.startswith("IMG"))
        images = sum(1 for n in series for f in os.listdir(os.path.join(folder, n)) if f.endswith(".dcm"))

        def files(sub):
            try:
                return len(os.listdir(os.path.join(folder, sub)))
            except OSError:
                return 0
        st, op = listed.get(sid, {}), opened.get(sid, {})
        patient = st.get("patient") or {}
        for what, got, disc in (("series", st.get("series"), len(series)), ("images", st.get("images"), images),
                                ("images opened", len(op.get("images") or []), images),
                                ("presentations", len(op.get("presentations") or []), files("PRES")),
                                ("bookmarks", len(op.get("bookmarks") or []), files("BKM"))):
            if got != disc or not disc:
                found.append(f"study {sid}: {got} {what}, the disc holds {disc}")
        if op:
            found += study_files_differences(sid, folder, series, op, patient, st)
        if op and op.get("openStatus") != "for reading":
            found.append(f"study {sid}: opened as {op.get('openStatus')!r}, the disc's studies open for reading")
        empty = [k for k in ("id", "lastName", "firstName", "sex", "birthDate") if patient.get(k) in (None, "", 0)]
        if empty:
            found.append(f"study {sid}: the patient has no {', '.join(empty)}; the disc maker writes each")
    return found


# The file that marks a folder as one the soak made: only such a folder (or
# an empty one) is emptied for a new run.
SOAK_MARK = ".zek-soak"
# What every earlier soak's folder held before there was a mark.
EARLIER_SOAK = {"config", "home", "logs", "run", "site", "tmp"}


def claim_folder(root):
    """Makes `root` this run's own folder, empty but for its mark. A folder an
    earlier soak made (its mark, or the folders an earlier soak left before
    there was a mark) is emptied; a missing or empty one is made. Anything
    else (a slip: ".", a home, the two arguments swapped) is refused with
    Fault, never removed."""
    if os.path.islink(root):
        raise Fault(f"{root} is a link: give the soak a folder of its own")
    if os.path.exists(root):
        if not os.path.isdir(root):
            raise Fault(f"{root} is not a folder")
        names = set(os.listdir(root))
        if names and SOAK_MARK not in names and not EARLIER_SOAK <= names:
            raise Fault(f"{root} holds files the soak did not make (no {SOAK_MARK} in it): give it a new or "
                        f"empty folder, or one an earlier soak made")
        # A run ended by SIGKILL may have left its small file system mounted.
        full = os.path.join(root, "full")
        if os.path.ismount(full):
            subprocess.run(["umount", "-l", full], capture_output=True)
        # Kept, it stays the owner's: one of another user (who could read or
        # change the run's logs and programs' files) is refused.
        if os.stat(root).st_uid != os.geteuid():
            raise Fault(f"{root} belongs to another user: give the soak a folder of its own")
        # Its entries go, the folder stays: it may be a mount point given to
        # the soak, or sit in a folder the user cannot write.
        for name in os.listdir(root):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        os.chmod(root, 0o700)
    else:
        os.makedirs(root, mode=0o700)
    with open(os.path.join(root, SOAK_MARK), "w") as f:
        f.write("made by tools/Soak/soak.py; emptied by its next run\n")


def dicom_text(path, group, element):
    """One text value of a DICOM file the disc maker wrote (explicit VR, little
    endian, the element near the start), without its padding: None when the
    file cannot be read or holds no such element."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    at = head.find(struct.pack("<HH", group, element), 132)
    if at < 0 or at + 8 > len(head):
        return None
    length = struct.unpack_from("<H", head, at + 6)[0]
    return head[at + 8:at + 8 + length].decode("latin-1").rstrip("\0 ")


def _dicom_date(text):
    """A DICOM date (YYYYMMDD) as the viewer client writes one."""
    return f"{text[:4]}-{text[4:6]}-{text[6:8]}" if text and len(text) == 8 and text.isdigit() else text


# The fields of a study row (and of its patient) a viewer shows, each with the
# element of the study's images that holds it and how the answer writes it.
ROW_ELEMENTS = (("examDate", None, 0x0008, 0x0020, _dicom_date), ("modality", None, 0x0008, 0x0060, str),
                ("accession", None, 0x0008, 0x0050, str), ("publicId", "patient", 0x0010, 0x0020, str),
                ("sex", "patient", 0x0010, 0x0040, str), ("birthDate", "patient", 0x0010, 0x0030, _dicom_date))


def body_summary(path):
    """A bookmark body file as the viewer client prints a body it read:
    "<bytes> bytes, sum <FNV-1a>"; None when the file cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    total = 14695981039346656037
    for b in data:
        total = ((total ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{len(data)} bytes, sum {total:016x}"


def row_differences(sid, row, image):
    """What the study row `row` (the listing's, with its patient) says
    otherwise than the study's image file `image` holds: the exam date,
    modality, accession number and the patient's public id, sex and birth
    date. A field the image does not hold is not judged."""
    found = []
    for field, part, group, element, form in ROW_ELEMENTS:
        disc = dicom_text(image, group, element)
        if disc is None:
            continue
        got = (row.get(part) or {}) if part else row
        if str(got.get(field)) != form(disc):
            found.append(f"study {sid}: its {field} is {got.get(field)!r}, its images hold {form(disc)!r}")
    return found


def study_files_differences(sid, folder, series, opened, patient, row=None):
    """What study `sid`'s opened answer names otherwise than its own folder on
    the disc holds: each image's file and its SOP instance UID as the file
    says, the presentation and bookmark files, each bookmark's body, the
    patient the images name and the fields of the study's row (`row`) they
    hold. Counts alone pass another study's files with S_OK."""
    found = []
    root = os.path.realpath(folder)

    def own(path):
        real = os.path.realpath(path or "/")
        return os.path.relpath(real, root) if real.startswith(root + os.sep) else None
    disc_images = {}
    for n in series:
        for f in sorted(os.listdir(os.path.join(folder, n))):
            if f.endswith(".dcm"):
                disc_images[f"{n}/{f}"] = dicom_text(os.path.join(folder, n, f), 0x0008, 0x0018)
    answered = {}
    for i in opened.get("images") or []:
        rel = own(i.get("file"))
        if rel is None:
            found.append(f"study {sid}: image {i.get('file')} is not in the study's folder on the disc")
            return found
        answered[rel] = i.get("sopUid")
    if answered != disc_images:
        wrong = sorted(set(answered.items()) ^ set(disc_images.items()))
        found.append(f"study {sid}: its images are not the disc's (first difference: {wrong[0] if wrong else '?'})")
    for what, sub in (("presentations", "PRES"), ("bookmarks", "BKM")):
        try:
            disc = {f"{sub}/{f}" for f in os.listdir(os.path.join(folder, sub))}
        except OSError:
            disc = set()
        got = {own(x.get("file")) or x.get("file") for x in opened.get(what) or []}
        if got != disc:
            found.append(f"study {sid}: its {what} name {sorted(map(str, got))[:2]}, the disc holds {sorted(disc)[:2]}")
    # A body as the viewer read it is the bytes of its own file on the disc.
    for b in opened.get("bookmarks") or []:
        rel = own(b.get("file"))
        want = body_summary(os.path.join(root, rel)) if rel else None
        if want is not None and b.get("body") != want:
            found.append(f"study {sid}: bookmark {rel} read {str(b.get('body'))[:60]!r}, its file holds {want!r}")
    if disc_images:
        first = os.path.join(folder, *sorted(disc_images)[0].split("/"))
        pid, name = dicom_text(first, 0x0010, 0x0020), dicom_text(first, 0x0010, 0x0010)
        said = f"{patient.get('lastName')}^{patient.get('firstName')}"
        if pid is not None and (str(patient.get("id")) != pid or (name is not None and said != name)):
            found.append(f"study {sid}: the patient is {patient.get('id')} {said!r}, its images name {pid} {name!r}")
        if row is not None:
            found += row_differences(sid, row, first)
    return found


def closing(faults, not_judged):
    """The run's last lines: its faults, what it could not judge, and "No
    fault." only when everything asked for was judged."""
    out = []
    if faults:
        out.append(f"FAULTS ({len(faults)}):")
        out += ["  " + f for f in faults]
    if not_judged:
        out.append(f"NOT JUDGED ({len(not_judged)}):")
        out += ["  " + n for n in not_judged]
    if not faults:
        out.append("No fault in what was judged; not everything was." if not_judged else "No fault.")
    return out


class Soak:
    def __init__(self, args):
        self.a = args
        self.bin = os.path.abspath(args.bin)
        self.root = os.path.abspath(args.folder)
        self.logs = os.path.join(self.root, "logs")
        self.rng = random.Random(args.seed)
        self.procs = {}  # pid -> (Popen, what): every process started here
        self.faults = []
        # What was asked for and could not be judged: no fault, no clean run.
        self.not_judged = []
        self.notes = []
        # The servers kept for the whole run whose end was already judged.
        self.judged_ends = set()

    # ---- processes ------------------------------------------------------------

    def program(self, name):
        return os.path.join(self.bin, name)

    def spawn(self, what, argv, stdout=None, stderr=None, env=None, **kw):
        p = subprocess.Popen(argv, env=env if env is not None else self.env, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else subprocess.DEVNULL,
                             stderr=stderr if stderr is not None else subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs[p.pid] = (p, what)
        return p

    def reap(self, p):
        if p.poll() is not None:
            self.procs.pop(p.pid, None)
            return True
        return False

    def end(self, p, grace=5.0):
        """Ends one process started here, by its id: SIGCONT (it may be
        stopped), SIGTERM, then SIGKILL after `grace` seconds."""
        if p.poll() is None:
            for sig in (signal.SIGCONT, signal.SIGTERM):
                try:
                    os.kill(p.pid, sig)
                except ProcessLookupError:
                    pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs.pop(p.pid, None)

    def ours(self):
        """The local servers COM started in this soak's private runtime folder,
        found by the socket each serves there ("<pid>.sock"), never by their
        name: {pid: program}, those that still run."""
        found = {}
        try:
            names = os.listdir(os.path.join(self.runtime, "zek"))
        except OSError:
            return found
        for name in names:
            if not name.endswith(".sock") or not name[:-5].isdigit():
                continue
            pid = int(name[:-5])
            try:
                exe = os.path.realpath(f"/proc/{pid}/exe")
                if state_of(pid) != "Z" and os.path.dirname(exe) == os.path.realpath(self.bin):
                    found[pid] = os.path.basename(exe)
            except OSError:
                continue
        return found

    def server_pids(self):
        kalvorn = os.path.realpath(self.program("Kalvorn"))
        pids = []
        for pid in self.ours():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == kalvorn:
                    pids.append(pid)
            except OSError:
                pass
        return pids

    # ---- setup ----------------------------------------------------------------

    def setup(self):
        claim_folder(self.root)
        self.runtime = os.path.join(self.root, "run")
        home = os.path.join(self.root, "home")
        for d in (self.runtime, home, self.logs, os.path.join(self.root, "tmp"),
                  os.path.join(self.root, "config"), os.path.join(self.root, "site"),
                  os.path.join(self.logs, "traces"), os.path.join(self.logs, "clients"),
                  os.path.join(self.logs, "observers")):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chmod(d, 0o700)
        # None of the user's own settings of the product reach it: its folders
        # (ZEK_*, XDG_*) and the all-users folder the launcher copies into.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZEK_", "XDG_")) and k != "PUBLIC"}
        self.port = free_port()
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "ZEK_REGISTRY_PATH": os.path.join(self.root, "registry"),
            "ZEK_LOG_PATH": os.path.join(self.logs, "traces"),
            "ZEK_SITE_CONFIG_PATH": os.path.join(self.root, "config"),
            "ZEK_SITE_DATA_PATH": os.path.join(self.root, "site"),
            "ZEK_IPC_TCP_PORT": str(self.port),
        })
        self.env = env
        # The bridge's peers and the observers reached through it are on a
        # host the site's servers configuration lists.
        with open(os.path.join(self.root, "config", "servers.txt"), "w") as f:
            f.write("DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\n")
        self.disc = os.path.join(self.root, "disc")
        self.run_step(["ZekSampleDisc", "--output", self.disc, "--studies", str(self.a.studies), "--quiet"])
        self.run_step(["Kalvorn", "/RegServer"])
        self.run_step(["ZekRegServer"] + [self.program(f"lib{n}.so") for n in ("Brennick", "Pelmaro", "Tosharn", "Fenwith", "ZekTransfer")])

    def run_step(self, argv):
        argv = [self.program(argv[0])] + argv[1:]
        try:
            done = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=600)
        except subprocess.TimeoutExpired:
            raise Fault(f"{' '.join(argv)} did not end in 600 s")
        if done.returncode != 0:
            raise Fault(f"{' '.join(argv)} failed (exit {done.returncode}): {done.stderr.strip()}")

    # ---- clients --------------------------------------------------------------

    def client_argv(self, sink_delay=0):
        argv = [self.program("ZekViewerClient"), self.disc, "--json", "--all"]
        if sink_delay:
            argv += ["--sink-delay", str(sink_delay)]
        return argv

    def reference(self):
        out = os.path.join(self.logs, "clients", "reference.json")
        started = now()
        with open(out, "w") as o, open(out + ".err", "w") as e:
            p = self.spawn("reference client", self.client_argv(), stdout=o, stderr=e)
            try:
                code = p.wait(300)
                self.ref_seconds = now() - started
            except subprocess.TimeoutExpired:
                self.end(p)
                raise Fault("the reference client did not end in 300 s")
        self.procs.pop(p.pid, None)
        if code != 0:
            raise Fault(f"the reference client failed (exit {code}): {read(out + '.err').strip()}")
        self.ref, _ = normalised(read(out))
        studies = len(self.ref.get("studies", []))
        opened = len(self.ref.get("openedStudies", []))
        if studies != self.a.studies or opened != studies:
            raise Fault(f"the reference client read {studies} studies and opened {opened}, "
                        f"want {self.a.studies}")
        # The reference is the product's own answer: it must also be what the
        # disc maker wrote, or every client would be judged against a wrong one.
        for why in disc_differences(self.ref, os.path.join(self.disc, "data"), self.a.studies)[:5]:
            self.fault(f"the reference client: {why}")
        # The main road opens each bookmark's body, as a viewer does to show it:
        # every bookmark of the disc has its file there.
        self.bodies = bookmark_bodies(self.ref)
        unread = [(sid, body) for sid, _, body in self.bodies if not body.startswith(tuple("0123456789"))]
        if unread:
            self.fault(f"the main road: {len(unread)} of {len(self.bodies)} bookmark bodies of the disc could not "
                       f"be read (study {unread[0][0]}: {unread[0][1][:120]})")

    # ---- the run ----------------------------------------------------------------

    def run(self):
        a = self.a
        self.started = now()
        self.deadline = self.started + a.seconds
        kinds = ["steady"] * a.steady + ["victim"] * a.victims + ["slow"] * a.slow
        lanes = [Lane(i, k) for i, k in enumerate(kinds)]
        self.runs = []  # finished client runs
        self.client_count = 0
        self.server_kills = []  # times
        self.killed_servers = set()
        self.servers_seen = set()
        next_server_kill = self.started + a.server_kill_every * self.rng.uniform(0.5, 1.0)
        # A run shorter than twice the judged span kills in its first two
        # thirds: none of its servers would live long enough to be judged.
        last_server_kill = self.started + (min(a.seconds * 2 / 3, a.seconds - a.trend_span)
                                            if a.seconds >= 2 * a.trend_span else a.seconds * 2 / 3)
        next_sample = self.started
        self.samples = collections.defaultdict(list)  # (what, pid) -> [(t, rss kB, threads, fds)]
        self.start_notify()
        obs_plan = self.observer_plan()
        next_batch = {lane: self.started for lane in range(a.posters)}
        batch_no = collections.Counter()
        self.batches = []  # (poster lane, batch, count, start time, Popen)
        running_batches = {}

        while True:
            t = now()
            over = t >= self.deadline
            # Client loops: a lane starts its next client when the last ended.
            for lane in lanes:
                if lane.proc is not None and self.finish_client(lane):
                    lane.proc = None
                if lane.proc is None and not over:
                    self.start_client(lane)
                if lane.proc is not None and lane.kind == "victim":
                    self.disturb(lane, t)
            # The SAL server killed now and then (not in the last third, nor
            # within the shortest judged life of the end, so the last server
            # lives long enough for its trend).
            if not over and t >= next_server_kill and t < last_server_kill:
                self.kill_server()
                next_server_kill = t + a.server_kill_every * self.rng.uniform(0.7, 1.3)
            # Posters: one batch at a time per lane, numbered in post order.
            for lane in range(a.posters):
                p = running_batches.get(lane)
                if p is not None and p.poll() is not None:
                    self.reap(p)
                    p.ended_at = t
                    running_batches.pop(lane)
                    next_batch[lane] = t + 0.2
                if lane not in running_batches and not over and t >= next_batch[lane]:
                    batch_no[lane] += 1
                    tag = f"P{lane}.{batch_no[lane]}"
                    err = open(os.path.join(self.logs, f"poster-{tag}.err"), "w")
                    p = self.spawn(f"poster {tag}", [self.program("ZekNotifyPeer"), "post", NOTIFICATION,
                                                     "--tag", tag, "--count", str(a.batch),
                                                     "--interval", str(a.post_interval)], stderr=err)
                    err.close()
                    running_batches[lane] = p
                    self.batches.append((lane, batch_no[lane], tag, t, p))
            self.drive_observers(obs_plan, t, over)
            if t >= next_sample:
                self.sample()
                next_sample = t + a.sample_every
            if over and all(l.proc is None for l in lanes) and not running_batches:
                break
            if t > self.deadline + a.client_timeout + 30:
                self.fault("the run did not wind down in time; ending what is left")
                for lane in lanes:
                    if lane.proc is not None:
                        self.end(lane.proc.p, 1)
                        self.finish_client(lane, hung=True)
                        lane.proc = None
                for p in running_batches.values():
                    self.end(p, 1)
                break
            time.sleep(0.1)
        self.sample()
        alive = set(self.server_pids())
        self.servers_ended = {pid for what, pid in self.samples if what == "Kalvorn"} - alive - self.killed_servers
        self.wind_down_observers(obs_plan)
        for f in self.ended_servers():
            self.fault(f"the mixed run: {f}")

    def ended_servers(self):
        """The servers started here for the whole run (the notification server,
        the bridge) that have ended though the soak did not end them, each
        once: nothing here ends them before the run's end, so any end is a
        finding, a crash by its signal."""
        found = []
        for what, p in (("ZekNotifyServer", getattr(self, "notify", None)),
                        ("ZekIpcBridge", getattr(self, "bridge", None))):
            if p is None or p.pid in self.judged_ends:
                continue
            status = p.returncode if p.returncode is not None else unreaped_status(p.pid)
            if status is None:
                continue
            self.judged_ends.add(p.pid)
            found.append(f"{what} (process {p.pid}), started for the whole run, ended by itself: "
                         f"{how_ended(status)}")
        return found

    def start_client(self, lane):
        delay = self.rng.randint(self.a.sink_delay // 4, self.a.sink_delay) if lane.kind == "slow" else 0
        self.client_count += 1
        name = os.path.join(self.logs, "clients", f"lane{lane.index}-{self.client_count}")
        out, err = open(name + ".json", "w"), open(name + ".err", "w")
        p = self.spawn(f"client lane {lane.index}", self.client_argv(delay), stdout=out, stderr=err)
        out.close()
        err.close()
        lane.proc = ClientRun(p, lane.kind, name, now())
        lane.proc.sink_delay = delay
        if lane.kind == "victim":
            # What will happen to it: a stop and continue, a kill, or a stop
            # then a kill, at a moment while its calls are in flight.
            lane.proc.plan = self.rng.choice(["stop", "kill", "stopkill", "none"])
            lane.proc.act_at = now() + self.rng.uniform(0.1, self.a.disturb_within)
            lane.proc.stop_for = self.rng.uniform(1.0, self.a.stop_max)

    def disturb(self, lane, t):
        c = lane.proc
        if c.plan == "none" or t < c.act_at or c.p.poll() is not None:
            return
        if c.plan == "kill":
            os.kill(c.p.pid, signal.SIGKILL)
            c.disturbed.append("killed")
            c.plan = "none"
        elif c.plan in ("stop", "stopkill") and not c.stopped:
            os.kill(c.p.pid, signal.SIGSTOP)
            c.stopped = True
            c.disturbed.append("stopped")
            c.act_at = t + c.stop_for
        elif c.stopped:
            if c.plan == "stopkill":
                os.kill(c.p.pid, signal.SIGKILL)
                c.disturbed.append("killed while stopped")
            else:
                os.kill(c.p.pid, signal.SIGCONT)
            c.stopped = False
            c.plan = "none"

    def finish_client(self, lane, hung=False):
        c = lane.proc
        t = now()
        if not hung and c.p.poll() is None:
            # Its time counts the seconds the soak held it stopped.
            if t - c.started < self.a.client_timeout + (c.stop_for if "stopped" in c.disturbed else 0):
                return False
            self.end(c.p, 1)
            hung = True
        self.reap(c.p)
        c.ended = t
        c.code = c.p.returncode
        # A server killed while it ran excuses a failure.
        if any(c.started <= k <= t for k in self.server_kills):
            c.disturbed.append("server killed")
        if hung:
            # What the soak did to it (a stop, its server killed) may fail a
            # call, never hold it.
            c.hung = True
            c.reason = f"no end within {self.a.client_timeout} s (ended by the soak)"
        elif c.code == 0:
            try:
                got, pid = normalised(read(c.name + ".json"))
                if pid:
                    self.servers_seen.add(pid)
                if got != self.ref:
                    c.reason = "answer differs: " + first_difference(self.ref, got)
                    c.differs = True
            except ValueError as e:
                c.reason = f"answer is not JSON: {e}"
                c.differs = True
        elif c.code == -signal.SIGKILL and "killed" in " ".join(c.disturbed):
            c.reason = "killed by the soak"
        elif death_by_signal(c.code):
            # What the soak did to it (a stop, its server killed) excuses a
            # failure, never a crash.
            c.crashed = True
            c.reason = f"died by {death_by_signal(c.code)}: " + reason_text(read(c.name + ".err"))
        else:
            c.reason = f"exit {c.code}: " + reason_text(read(c.name + ".err"))
        self.runs.append(c)
        return True

    def kill_server(self):
        pids = self.server_pids()
        if not pids:
            return
        for pid in pids:
            self.killed_servers.add(pid)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.server_kills.append(now())

    # ---- notifications -----------------------------------------------------------

    def start_notify(self):
        a = self.a
        self.notify_out = open(os.path.join(self.logs, "ZekNotifyServer.out"), "w")
        argv = [self.program("ZekNotifyServer"), "--delay", str(a.notify_delay)]
        if a.notify_timeout:
            argv += ["--timeout", str(a.notify_timeout)]
        self.notify = self.spawn("ZekNotifyServer", argv, stdout=self.notify_out, stderr=self.notify_out)
        self.start_bridge("ZekIpcBridge.out")
        wait_until(lambda: any(n.endswith(":ZEKNotificationServer") for n in os.listdir(self.ipc_folder())),
                   20, "the notification server did not register its name")

    def start_bridge(self, out):
        self.bridge_out = open(os.path.join(self.logs, out), "w")
        self.bridge = self.spawn("ZekIpcBridge", [self.program("ZekIpcBridge"), "--port", str(self.port),
                                                  "--bind", "127.0.0.1"],
                                 stdout=self.bridge_out, stderr=self.bridge_out)
        # Its own word, not a probe: a connection that closes at once is refused
        # (and traced) by the bridge.
        wait_until(lambda: f"port {self.port}" in read(self.bridge_out.name), 20, "the bridge did not listen")

    def ipc_folder(self):
        folder = os.path.join(self.runtime, "zek-ipc")
        return folder if os.path.isdir(folder) else self.runtime

    def observer_plan(self):
        plan = []
        for i in range(2):
            plan.append(Observer(f"soak:local{i}", "steady", None))
        for i in range(2):
            plan.append(Observer(f"soak:bridged{i}", "steady", "127.0.0.1"))
        plan.append(Observer("soak:stopped", "stopped", None))
        plan.append(Observer("soak:returning", "returning", None))
        for o in plan:
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o)
            o.next_act = now() + self.rng.uniform(0.2, 0.5) * self.a.seconds
        return plan

    def start_observer(self, o, again=False, notification=NOTIFICATION, extra=(), env=None):
        argv = [self.program("ZekNotifyPeer"), "observe", o.name, o.file, notification] + list(extra)
        if o.host:
            argv += ["--host", o.host]
        err = open(o.file + ".err", "a")
        o.proc = self.spawn(f"observer {o.name}", argv, stdout=subprocess.PIPE, stderr=err, env=env)
        err.close()
        line = read_line(o.proc.stdout, 20)
        o.ready_at = now()
        if line != "ready":
            text = f"the observer {o.name} did not register within 20 s: {read(o.file + '.err').strip()}"
            if not again:
                raise Fault(text)
            self.fault(text)

    def drive_observers(self, plan, t, over):
        for o in plan:
            if over or o.kind == "steady":
                continue
            if o.kind == "stopped" and t >= o.next_act:
                if not o.stopped:
                    os.kill(o.proc.pid, signal.SIGSTOP)
                    o.stopped = True
                    o.stops.append([t, None])
                    o.next_act = t + min(self.a.observer_stop, 0.4 * self.a.seconds)
                else:
                    os.kill(o.proc.pid, signal.SIGCONT)
                    o.stopped = False
                    o.stops[-1][1] = t
                    o.next_act = t + self.rng.uniform(0.3, 0.5) * self.a.seconds
            if o.kind == "returning" and t >= o.next_act and t < self.started + self.a.seconds * 0.75:
                if o.proc is not None:
                    # One that died meanwhile by a signal the soak never
                    # sends crashed; once reaped, its id is no longer its own.
                    status = o.proc.poll()
                    if status is None:
                        os.kill(o.proc.pid, signal.SIGKILL)  # as a crash
                        o.proc.wait()
                    elif death_by_signal(status):
                        self.fault(f"the mixed run: observer {o.name} died by {death_by_signal(status)}")
                    self.reap(o.proc)
                    o.proc = None
                    o.next_act = t + 3
                    o.absences += 1
                else:
                    self.start_observer(o, again=True)
                    o.next_act = t + self.rng.uniform(0.2, 0.4) * self.a.seconds
        for o in plan:
            if o.kind == "returning" and o.proc is None and (over or t >= self.started + self.a.seconds * 0.75):
                self.start_observer(o, again=True)

    def wind_down_observers(self, plan, quiet=15.0):
        for o in plan:
            if o.stopped:
                os.kill(o.proc.pid, signal.SIGCONT)
                o.stopped = False
                o.stops[-1][1] = now()
        ended = {tag: getattr(p, "ended_at", None) for _, _, tag, _, p in self.batches}
        posted = {}  # sender -> post order key
        expected = []  # senders in post order per poster lane
        for lane, batch, tag, started, p in self.batches:
            code = p.returncode
            if code != 0:
                err = read(os.path.join(self.logs, f"poster-{tag}.err")).strip()
                self.fault(f"poster {tag} failed (exit {code}): {err}")
                m = re.search(r":(\d+) of", err)
                count = int(m.group(1)) - 1 if m else 0
            else:
                count = self.a.batch
            for n in range(1, count + 1):
                posted[f"{tag}:{n}"] = (lane, batch, n, started)
        self.posted = posted
        total = len(posted)
        # Deliveries drain: wait until every checked observer has all it must
        # have, or nothing has changed for a while.
        deadline = now() + 60
        sizes = None
        quiet_since = now()
        while now() < deadline:
            counts = [count_lines(o.file) for o in plan]
            if all(c >= total for o, c in zip(plan, counts) if o.kind != "returning"):
                break
            if counts != sizes:
                sizes, quiet_since = counts, now()
            elif now() - quiet_since > quiet:
                break
            time.sleep(0.5)
        self.observer_rows = []
        for o in plan:
            lines = [l for l in read(o.file).splitlines() if l]
            senders = [l.split("|", 1)[1] if "|" in l else l for l in lines]
            if o.kind == "returning":
                must = [s for s, v in posted.items() if v[3] >= o.ready_at]
            elif o.kind == "stopped":
                must = stopped_must(posted, ended, o.stops)
            else:
                must = list(posted)
            missing, dup, reordered, unknown = check_deliveries(senders, posted, must)
            self.observer_rows.append((o.name, o.kind + (" (bridge)" if o.host else ""), len(lines), len(must),
                                       missing, dup, reordered, unknown))
            what = f"observer {o.name} ({o.kind})"
            # A stopped observer may have its waiting notifications discarded
            # (the server's rule for an observer that takes nothing), not
            # what is posted once it reads again (stopped_must); twice, out
            # of order or from nowhere never.
            if missing:
                self.fault(f"{what}: {missing} of {len(must)} notifications it must have did not arrive")
            if dup:
                self.fault(f"{what}: {dup} notifications arrived more than once")
            if reordered:
                self.fault(f"{what}: {reordered} notifications arrived out of post order")
            if unknown:
                self.fault(f"{what}: {unknown} notifications nobody posted")
        # Their deliveries judged, the observers are ended here: one that died
        # meanwhile by a signal the soak never sends crashed.
        ends = []
        self.end_observers(plan, ends)
        for f in ends:
            self.fault(f"the mixed run: {f}")

    # ---- the phases -----------------------------------------------------------------
    # Each after the mixed run, alone, with its own verdict: a disturbance the
    # mixed run never makes, and what must hold through it.

    def run_phases(self):
        self.phase_rows = []
        for name in self.a.phase_list:
            print(f"soak: phase {name}", file=sys.stderr, flush=True)
            started = now()
            findings = []
            try:
                detail = getattr(self, "phase_" + name)(findings)
            except Fault as e:
                detail, findings = "could not run", findings + [str(e)]
            except (OSError, subprocess.SubprocessError) as e:
                # What the phase's peers and programs did (a connection reset
                # or timed out, a program that never ended) stopped it: a
                # finding of the phase, and the run goes on to its table.
                import traceback
                traceback.print_exc()
                detail = "could not run"
                findings = findings + [f"the phase stopped on {type(e).__name__}: {e}"]
            # A server kept for the whole run that ended meanwhile ended in this phase.
            findings += self.ended_servers()
            if detail.startswith("skipped"):
                self.not_judged.append(f"phase {name}: {detail}")
            if findings:
                verdict = "FAULT"
            else:
                verdict = "not judged" if detail.startswith("skipped") else "ok"
            for f in findings:
                self.fault(f"phase {name}: {f}")
            self.phase_rows.append((name, f"{now() - started:.0f}", verdict, detail))

    def wait_clients(self, runs, seconds):
        deadline = now() + seconds
        for c in runs:
            try:
                c.p.wait(max(0.1, deadline - now()))
            except subprocess.TimeoutExpired:
                self.end(c.p, 1)
                c.hung = True
            self.reap(c.p)

    def phase_client(self, tag, extra=(), env=None):
        self.client_count += 1
        name = os.path.join(self.logs, "clients", f"{tag}-{self.client_count}")
        out, err = open(name + ".json", "w"), open(name + ".err", "w")
        argv = self.client_argv() + list(extra)
        p = self.spawn(f"client {tag}", argv, stdout=out, stderr=err, env=env)
        out.close()
        err.close()
        c = ClientRun(p, tag, name, now())
        c.hung = False
        return c

    def judge_client(self, c):
        """None when the client read what the reference read, else why not."""
        if getattr(c, "hung", False):
            return "no end within its time (ended by the soak)"
        if c.p.returncode != 0:
            return f"exit {c.p.returncode}: " + reason_text(read(c.name + ".err"))
        try:
            got, _ = normalised(read(c.name + ".json"))
        except ValueError as e:
            return f"answer is not JSON: {e}"
        return None if got == self.ref else "answer differs: " + first_difference(self.ref, got)

    def judge_during(self, c, findings):
        """A client run while the server's reads fail: "read" (the reference's
        answer), "failed" (it ended with a failure, or its answer differs only
        where it says it could not read), or "wrong" (answered otherwise with
        success: a failed read taken for what the disc holds), with a finding."""
        why = self.judge_client(c)
        if not why:
            return "read"
        if getattr(c, "hung", False):
            # Failing reads may fail a call, never hold it.
            findings.append(f"a client while reads failed ({os.path.basename(c.name)}): {why}")
            return "failed"
        if death_by_signal(c.p.returncode):
            # Failing reads may fail a call, never crash a client.
            findings.append(f"a client while reads failed ({os.path.basename(c.name)}) died by "
                            f"{death_by_signal(c.p.returncode)}: {reason_text(read(c.name + '.err'))}")
            return "failed"
        if c.p.returncode != 0:
            return "failed"
        try:
            got, _ = normalised(read(c.name + ".json"))
        except ValueError:
            return "failed"
        ref, masked = failed_parts_masked(self.ref, got)
        if ref == masked:
            return "failed"
        # The first few said; the phase's line counts them all.
        if sum(1 for f in findings if " with success: " in f) < 3:
            findings.append(f"a client while reads failed ({os.path.basename(c.name)}) was answered otherwise than "
                            f"the disc holds, with success: {first_difference(ref, masked)}")
        return "wrong"

    def phase_salstop(self, findings):
        """The SAL server stopped past the activation deadline while a client
        holds its session and activates again, and others activate: once it
        goes on, the held session answers as the reference did."""
        a = self.a
        holder = self.phase_client("holder", ["--hold", "3"])
        wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                   a.client_timeout, "the holding client did not read the disc in time")
        servers = self.server_pids()
        if holder.p.poll() is not None or not servers:
            self.wait_clients([holder], 1)
            findings.append(f"the holding client ended before the stop: {self.judge_client(holder)}")
            return "could not stop the server under a held session"
        for pid in servers:
            signal_process(pid, signal.SIGSTOP)
        stopped_at = now()
        others = [self.phase_client("activating") for _ in range(2)]
        while now() < stopped_at + a.sal_stop:
            time.sleep(0.2)
        for pid in servers:
            signal_process(pid, signal.SIGCONT)
        self.wait_clients([holder] + others, a.client_timeout)
        after = self.phase_client("after-stop")
        self.wait_clients([after], a.client_timeout)
        again = re.findall(r"activating again: (.*)", read(holder.name + ".err"))
        why = self.judge_client(holder)
        if why:
            findings.append(f"the session held through the stop failed afterwards: {why}")
        other_results = []
        for c in others:
            w = self.judge_client(c)
            other_results.append("read" if not w else ("refused" if activation_excused(c.p.returncode, w) else w))
            if w and not activation_excused(c.p.returncode, w):
                findings.append(f"a client activating during the stop: {w}")
        w = self.judge_client(after)
        if w:
            findings.append(f"a client started after the stop: {w}")
        return (f"server stopped {a.sal_stop:.0f} s; held session: {'read' if not why else 'FAILED'} "
                f"(its second activation: {again[0][:60] if again else '?'}); activating during the stop: "
                f"{', '.join(other_results)}; after: {'read' if not w else 'FAILED'}")

    def drain(self, plan, must, most, quiet=15):
        """Waits until each observer's file holds what it must have, or
        nothing changed for `quiet` seconds, or `most` seconds passed."""
        deadline = now() + most
        sizes, quiet_since = None, now()
        while now() < deadline:
            got = [set(senders_of(o.file)) for o in plan]
            if all(must[o.name] <= g for o, g in zip(plan, got)):
                return
            counts = [len(g) for g in got]
            if counts != sizes:
                sizes, quiet_since = counts, now()
            elif now() - quiet_since > quiet:
                return
            time.sleep(0.5)

    def judge_observers(self, plan, posted, must, findings):
        rows = []
        for o in plan:
            senders = senders_of(o.file)
            missing, twice, reordered, unknown = check_deliveries(senders, posted, must[o.name])
            rows.append(f"{o.name} {len(senders)}/{len(must[o.name])}")
            for n, text in ((missing, "did not arrive"), (twice, "arrived more than once"),
                            (reordered, "arrived out of post order"), (unknown, "were posted by nobody")):
                if n:
                    findings.append(f"observer {o.name}: {n} of {len(must[o.name])} notifications {text}")
        return rows

    def end_observers(self, plan, findings, grace=2):
        """Ends a phase's observers, each by its id; one that died meanwhile
        by a signal the soak never sends crashed: a finding."""
        for o in plan:
            if o.proc is None:
                continue
            crash = death_by_signal(o.proc.poll())
            if crash:
                findings.append(f"observer {o.name} died by {crash}")
            self.end(o.proc, grace)

    def post_batch(self, notification, tag, count, interval):
        err = open(os.path.join(self.logs, f"poster-{tag}.err"), "w")
        p = self.spawn(f"poster {tag}", [self.program("ZekNotifyPeer"), "post", notification, "--tag", tag,
                                         "--count", str(count), "--interval", str(interval)], stderr=err)
        err.close()
        return p

    def posted_by(self, p, tag, count):
        return posted_senders(tag, count, p.returncode, read(os.path.join(self.logs, f"poster-{tag}.err")))

    def phase_slowread(self, findings):
        """An observer that takes 50-100 ms over each notification of a burst,
        and one that reads at half a steady poster's rate: neither is cut off
        and neither loses any, except that one the server told was at its
        bound for longer than the hold loses some of its oldest, never the
        latest, and never one out of order or twice."""
        a = self.a
        said_at = len(read(self.notify_out.name))
        plan = [Observer("soak:slow", "slow", None), Observer("soak:halfrate", "halfrate", None)]
        for o, n, delay in ((plan[0], "SOAK_BURST", "50-100"), (plan[1], "SOAK_STEADY", str(2 * a.slow_interval))):
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o, notification=n, extra=["--delay", delay])
        burst = self.post_batch("SOAK_BURST", "S1", a.slow_posts, 0)
        steady = self.post_batch("SOAK_STEADY", "S2", a.slow_posts, a.slow_interval)
        for p in (burst, steady):
            try:
                p.wait(a.slow_posts * 0.2 + 90)
            except subprocess.TimeoutExpired:
                self.end(p, 1)
                findings.append(f"a poster did not end in {a.slow_posts * 0.2 + 90:.0f} s")
            self.reap(p)
        posted = {s: (0, 0, int(s.rsplit(":", 1)[1]), 0.0)
                  for s in self.posted_by(burst, "S1", a.slow_posts) + self.posted_by(steady, "S2", a.slow_posts)}
        for p, tag in ((burst, "S1"), (steady, "S2")):
            if p.returncode != 0:
                findings.append(f"poster {tag} failed: {read(os.path.join(self.logs, f'poster-{tag}.err')).strip()}")
        must = {"soak:slow": [s for s in posted if s.startswith("S1:")],
                "soak:halfrate": [s for s in posted if s.startswith("S2:")]}
        self.drain(plan, {k: set(v) for k, v in must.items()}, a.slow_posts * 0.1 + 30)
        said = read(self.notify_out.name)
        behind = told_behind(said[said_at:] if len(said) >= said_at else said)
        judged = []
        rows = self.judge_observers(plan, posted, must, judged)
        findings += slow_reader_findings(plan, must, judged, behind, {o.name: senders_of(o.file) for o in plan})
        rows = [r + (" (told behind)" if r.split()[0] in behind else "") for r in rows]
        self.end_observers(plan, findings)
        return (f"{a.slow_posts} posted at once to a 50-100 ms reader, {a.slow_posts} at "
                f"{1000 // a.slow_interval}/s to a {2 * a.slow_interval} ms reader; got " + ", ".join(rows))

    def phase_bridgestop(self, findings):
        """The bridge stopped past a poster's send deadline with observers
        behind it: the local observers are never later than the poster hold,
        and the far ones get what was posted once it goes on."""
        a = self.a
        local = [Observer(f"soak:blocal{i}", "steady", None) for i in range(2)]
        far = [Observer(f"soak:bfar{i}", "far", "127.0.0.1") for i in range(a.far_observers)]
        plan = local + far
        for o in plan:
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o, notification="SOAK_BRIDGE")
        spawned = {}  # sender -> spawn time
        seen = collections.defaultdict(dict)  # observer -> sender -> first seen
        offsets = collections.Counter()
        posters = []

        def post(tag):
            posters.append(self.post_batch("SOAK_BRIDGE", tag, 1, 0))
            spawned[f"{tag}:1"] = now()

        def look():
            t = now()
            for o in local:
                with open(o.file, "rb") as f:
                    f.seek(offsets[o.name])
                    data = f.read()
                end = data.rfind(b"\n") + 1
                offsets[o.name] += end
                for line in data[:end].decode(errors="replace").splitlines():
                    s = line.split("|", 1)[1] if "|" in line else line
                    seen[o.name].setdefault(s, t)

        def reap_posters():
            for p in list(posters):
                if p.poll() is not None:
                    self.reap(p)

        os.kill(self.bridge.pid, signal.SIGSTOP)
        stopped_at = now()
        k = 0
        next_post = now()

        def post_until(end):
            # A poster every bridge_post_every seconds until `end`, the local
            # observers read meanwhile.
            nonlocal k, next_post
            while now() < end:
                if now() >= next_post:
                    k += 1
                    post(f"B{k}")
                    next_post += a.bridge_post_every
                look()
                reap_posters()
                time.sleep(0.1)

        try:
            post_until(stopped_at + a.bridge_stop)
        finally:
            os.kill(self.bridge.pid, signal.SIGCONT)
        resumed_at = now()
        during = k
        post_until(resumed_at + 10)
        after_continue = [s for s, t in spawned.items() if t >= resumed_at]
        deadline = now() + 60
        for p in posters:
            try:
                p.wait(max(0.1, deadline - now()))
            except subprocess.TimeoutExpired:
                self.end(p, 1)
            self.reap(p)
        failed = sum(1 for p in posters if p.returncode != 0)
        posted = {s: (0, 0, 1, t) for s, t in spawned.items()}
        must = {o.name: (list(spawned) if o in local else after_continue) for o in plan}
        quiet_until = now() + 60
        while now() < quiet_until:
            look()
            if all(set(must[o.name]) <= set(seen[o.name]) for o in local):
                break
            time.sleep(0.2)
        self.drain(far, {o.name: set(after_continue) for o in far}, 60)
        late = [seen[o.name][s] - spawned[s] for o in local for s in spawned if s in seen[o.name]]
        worst = max(late) if late else 0.0
        text = lateness_fault(late, a.hold_limit)
        if text:
            findings.append(text)
        if failed:
            findings.append(f"{failed} of {len(posters)} posters failed")
        # The far observers may lose what was posted while the bridge was
        # stopped (its message time-out); not what was posted after.
        rows = self.judge_observers(local, posted, must, findings)
        self.judge_observers(far, posted, must, findings)
        self.end_observers(plan, findings)
        far_got = sum(1 for o in far for s in after_continue if s in set(senders_of(o.file)))
        return (f"bridge stopped {a.bridge_stop:.0f} s with {len(far)} far observers, {during} posted during, "
                f"{len(after_continue)} after; local: {', '.join(rows)}, latest {worst:.1f} s; far: "
                f"{far_got} of {len(far) * len(after_continue)} posted after the continue")

    def phase_notifystop(self, findings):
        """This host's notification server stopped with its listen queue full
        (connects of its clients never accepted): a poster is told it cannot
        reach it within its connect bound, never held for as long as the
        server stays stopped; once the server goes on, a post reaches an
        observer registered before the stop (a post is one-way: the poster's
        own word says only that it was sent), as does one a poster said it
        made while the server was stopped."""
        folder = self.ipc_folder()
        names = [n for n in os.listdir(folder) if n.endswith(":ZEKNotificationServer")]
        if not names or getattr(self, "notify", None) is None or self.notify.poll() is not None:
            return "skipped: no notification server serves its name"
        path = os.path.join(folder, names[0])
        watcher = Observer("soak:stopped-server", "steady", None)
        watcher.file = os.path.join(self.logs, "observers", "soak-stopped-server.txt")
        self.start_observer(watcher, notification=STOPPED_NOTIFICATION)
        try:
            # The registration is one-way too: a post that reaches the
            # observer before the stop proves it filed (posted again until one
            # does, as the registration may be filed after the first post).
            filed_by = now() + 20
            while "NS0:1" not in senders_of(watcher.file):
                if now() > filed_by:
                    raise Fault("the observer of the stopped server did not get a post made before the stop")
                first = self.post_batch(STOPPED_NOTIFICATION, "NS0", 1, 0)
                try:
                    first.wait(10)
                except subprocess.TimeoutExpired:
                    self.end(first, 1)
                self.reap(first)
                if death_by_signal(first.returncode):
                    raise Fault(f"a poster before the notification server's stop died by "
                                f"{death_by_signal(first.returncode)}")
                arrived_by = now() + 1
                while now() < arrived_by and "NS0:1" not in senders_of(watcher.file):
                    time.sleep(0.05)
            return self.notifystop_run(path, watcher, findings)
        finally:
            self.end_observers([watcher], findings, 1)

    def notifystop_run(self, path, watcher, findings):
        queued, stuck = [], None
        signal_process(self.notify.pid, signal.SIGSTOP)
        try:
            while len(queued) < 4096:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(path)
                except BlockingIOError:  # the queue is full
                    s.close()
                    break
                except OSError as e:
                    s.close()
                    raise Fault(f"could not fill the stopped server's queue: {e}")
                queued.append(s)
            started = now()
            stuck = self.post_batch(STOPPED_NOTIFICATION, "NS1", 1, 0)
            try:
                stuck.wait(60)
            except subprocess.TimeoutExpired:
                self.end(stuck, 1)
                findings.append("a poster waited on the stopped notification server for more than 60 s")
            self.reap(stuck)
            held = now() - started
        finally:
            for s in queued:
                s.close()
            signal_process(self.notify.pid, signal.SIGCONT)
        after = self.post_batch(STOPPED_NOTIFICATION, "NS2", 1, 0)
        try:
            after.wait(30)
        except subprocess.TimeoutExpired:
            self.end(after, 1)
        self.reap(after)
        want = ["NS2:1"] + (["NS1:1"] if stuck.returncode == 0 else [])
        deadline = now() + 30
        while now() < deadline and not set(want) <= set(senders_of(watcher.file)):
            time.sleep(0.2)
        findings.extend(stopped_server_findings(stuck.returncode, after.returncode,
                                                read(os.path.join(self.logs, "poster-NS2.err")),
                                                senders_of(watcher.file)))
        got = [n for n in senders_of(watcher.file) if n != "NS0:1"]
        return (f"server stopped with {len(queued)} connects queued: a poster came back after {held:.0f} s "
                f"(exit {stuck.returncode}); once it went on: exit {after.returncode}; its observer got "
                f"{', '.join(got) or 'nothing'} of {', '.join(want)}")

    def phase_fulldisc(self, findings):
        """Traces, registry and notification data on a small file system that
        fills while the SAL server, the notification servers and clients run:
        every process lives, clients still read the reference, errors are
        clear and no file is emptied; once there is room again, a SAL server
        that could not open its log traces again."""
        a = self.a
        if os.geteuid() != 0:
            return "skipped: mounting a small file system needs root (run the soak as root to have this phase)"
        mnt = os.path.join(self.root, "full")
        os.makedirs(mnt, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o",
                               f"size={a.full_disc_mib}m,nr_inodes={a.full_disc_inodes},mode=0700", "tmpfs", mnt],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return f"skipped: mount of a tmpfs failed: {done.stderr.strip()[:100]}"
        self.mounted = mnt
        procs = []
        try:
            env = dict(self.env)
            runtime = os.path.join(self.root, "run-full")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            for d in ("registry", "traces", "site"):
                os.makedirs(os.path.join(mnt, d), mode=0o700, exist_ok=True)
            env.update({"XDG_RUNTIME_DIR": runtime, "ZEK_REGISTRY_PATH": os.path.join(mnt, "registry"),
                        "ZEK_LOG_PATH": os.path.join(mnt, "traces"), "ZEK_SITE_DATA_PATH": os.path.join(mnt, "site"),
                        "ZEK_IPC_TCP_PORT": str(free_port())})
            saved_env, saved_runtime = self.env, self.runtime
            self.env, self.runtime = env, runtime
            try:
                return self.fulldisc_run(mnt, findings, procs)
            finally:
                for p in procs:
                    self.end(p, 5)
                # The SAL server of this phase ends by itself after its last
                # client; one that does not is ended here, by its id.
                deadline = now() + 15
                while self.ours() and now() < deadline:
                    time.sleep(0.5)
                for pid, program in self.ours().items():
                    self.judge_leftover(pid, program, findings, "phase fulldisc: ")
                    try:
                        os.kill(pid, signal.SIGCONT)
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.env, self.runtime = saved_env, saved_runtime
        finally:
            self.unmount()

    def unmount(self):
        if getattr(self, "mounted", None):
            subprocess.run(["umount", "-l", self.mounted], capture_output=True)
            self.mounted = None

    def fulldisc_run(self, mnt, findings, procs):
        a = self.a
        self.run_step(["Kalvorn", "/RegServer"])
        self.run_step(["ZekRegServer"] + [self.program(f"lib{n}.so") for n in ("Brennick", "Pelmaro", "Tosharn", "Fenwith", "ZekTransfer")])
        out = open(os.path.join(self.logs, "full-ZekNotifyServer.out"), "w")
        notify = self.spawn("ZekNotifyServer (full disc)", [self.program("ZekNotifyServer"), "--delay", "0"],
                            stdout=out, stderr=out)
        gout = open(os.path.join(self.logs, "full-ZekNotifyServer-global.out"), "w")
        glob = self.spawn("ZekNotifyServer --global (full disc)", [self.program("ZekNotifyServer"), "--global",
                                                                   "--delay", "0"], stdout=gout, stderr=gout)
        out.close()
        gout.close()
        procs += [notify, glob]
        wait_until(lambda: any(n.endswith(":ZEKNotificationServer") for n in os.listdir(self.ipc_folder())),
                   20, "the notification server did not register its name")
        obs = Observer("soak:fullobs", "steady", None)
        obs.file = os.path.join(self.logs, "observers", "soak-fullobs.txt")
        self.start_observer(obs, notification="SOAK_FULL")
        procs.append(obs.proc)
        # While there is room: the classes are registered, the notification
        # servers run and trace, an observer is registered and gets posts.
        p0 = self.post_batch("SOAK_FULL", "F0", 50, 0)
        try:
            p0.wait(60)
        except subprocess.TimeoutExpired:
            self.end(p0, 1)
        self.reap(p0)
        # The registry and the notification data must keep what they hold;
        # traces roll at a start by design and are judged by the processes
        # that write them living.
        kept = ("registry", "site")
        before = {p: n for p, n in sizes_under(mnt).items() if p.split(os.sep, 1)[0] in kept}
        # Fill it, to the last block.
        filler = os.path.join(mnt, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for size in (1 << 20, 4096, 1):
                try:
                    while os.write(fd, b"\0" * size) > 0:
                        pass
                except OSError:
                    pass
        finally:
            os.close(fd)
        # And its inodes, so that a log's open at a rollover (each start of the
        # SAL server rolls its log over) fails too.
        fillers = [filler]
        try:
            while len(fillers) <= a.full_disc_inodes:
                name = os.path.join(mnt, f"filler-{len(fillers)}")
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                fillers.append(name)
        except OSError:
            pass
        # Full, as a user's disc is when a viewer starts: clients start the SAL
        # server (its traces roll at start), it is killed and started again;
        # posts go on.
        p1 = self.post_batch("SOAK_FULL", "F1", 50, 0)
        runs = [self.phase_client("full") for _ in range(2)]
        self.wait_clients(runs, a.client_timeout)
        for pid in self.server_pids():
            signal_process(pid, signal.SIGKILL)
            self.killed_servers.add(pid)
        runs2 = [self.phase_client("full-again")]
        self.wait_clients(runs2, a.client_timeout)
        try:
            p1.wait(60)
        except subprocess.TimeoutExpired:
            self.end(p1, 1)
        self.reap(p1)
        # The SAL server as COM starts it, started here, so that its end is
        # seen: on a full disc it must run (its traces failing), not die.
        for pid in self.server_pids():
            signal_process(pid, signal.SIGKILL)
            self.killed_servers.add(pid)
        kout = open(os.path.join(self.logs, "full-Kalvorn.out"), "w")
        data = os.path.join(self.disc, "data")
        direct = self.spawn("Kalvorn -Embedding (full disc)", [self.program("Kalvorn"), "-Embedding"],
                            stdout=kout, stderr=kout,
                            env=dict(self.env, ZEK_HOOK_DATA_PATH=data if os.path.isdir(data) else self.disc))
        kout.close()
        try:
            code = direct.wait(3)
        except subprocess.TimeoutExpired:
            code = None
        self.end(direct, 5)
        if code is not None and code < 0:
            findings.append(f"the SAL server (Kalvorn -Embedding) started on the full disc died of "
                            f"{signal_name(-code)}")
        direct_text = "ran" if code is None else (f"died of {signal_name(-code)}" if code < 0
                                                   else f"exit {code}")
        results = []
        for c in runs + runs2:
            w = self.judge_client(c)
            results.append("read" if not w else "FAILED")
            if w:
                findings.append(f"client {os.path.basename(c.name)}: {w}")
        for p, what in ((notify, "ZekNotifyServer"), (glob, "ZekNotifyServer --global"), (obs.proc, "an observer")):
            if p.poll() is not None:
                findings.append(f"{what} ended on the full disc (status {p.returncode})")
        if p0.returncode != 0:
            findings.append(f"a poster failed before the disc filled: {read(os.path.join(self.logs, 'poster-F0.err')).strip()}")
        if p1.returncode != 0:
            findings.append(f"a poster on the full disc failed: {read(os.path.join(self.logs, 'poster-F1.err')).strip()}")
        want = {f"F{b}:{n}" for b in (0, 1) for n in range(1, 51)}
        self.drain([obs], {obs.name: want}, 30)
        got = len(want & set(senders_of(obs.file)))
        if got < len(want):
            findings.append(f"the observer got {got} of {len(want)} notifications (50 posted before the disc "
                            f"filled, 50 after)")
        emptied = emptied_files(before, sizes_under(mnt))
        if emptied:
            findings.append("emptied or gone on the full disc: " + ", ".join(emptied[:5]))
        resumed = self.traces_resume(os.path.join(mnt, "traces"), fillers, findings)
        return (f"{a.full_disc_mib} MiB tmpfs filled while the notification servers ran; clients after: "
                f"{', '.join(results)}; the SAL server started alone {direct_text}; observer got {got} of "
                f"{len(want)}; {len(before)} registry and data files, "
                f"{len(emptied)} emptied; {resumed}")

    def traces_resume(self, traces, fillers, findings):
        """A SAL server started on the full disc (the open of its new log
        fails) and kept by a held client while the room is freed: a client
        driven after the free must bring fresh lines into its log."""
        a = self.a
        holder = self.phase_client("full-holder", ["--hold", str(int(a.client_timeout))])
        try:
            wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                       a.client_timeout, "the holding client did not read the full disc in time")
            servers = set(self.server_pids())
            during = self.phase_client("full-held")
            self.wait_clients([during], a.client_timeout)
            lines_full = sal_log_lines(traces)
            for f in fillers:
                os.unlink(f)
            # Past the writer's one second between two tries of the open.
            time.sleep(1.5)
            again = self.phase_client("room-again")
            self.wait_clients([again], a.client_timeout)
            lines_freed = sal_log_lines(traces)
            same = holder.p.poll() is None and bool(servers) and set(self.server_pids()) == servers
        finally:
            self.end(holder.p, 5)
            self.reap(holder.p)
        for c in (during, again):
            w = self.judge_client(c)
            if w:
                findings.append(f"client {os.path.basename(c.name)}: {w}")
        if not same:
            findings.append("traces after room came back not judged: the held SAL server did not run "
                            "throughout (holder " + reason_text(read(holder.name + ".err")) + ")")
            return "the held SAL server did not run throughout"
        why = traces_resumed(lines_full, lines_freed)
        if why:
            findings.append(f"traces did not resume after room came back: {why}")
        def lines(n):
            return "no log" if n is None else f"{n} lines"
        return f"the held SAL server's log: {lines(lines_full)} while full, {lines(lines_freed)} after room came back"

    def phase_tracegone(self, findings):
        """A SAL server that traces into the user's own log folder (no
        ZEK_LOG_PATH), kept by a held client, has that folder removed while it
        writes (the user clears the logs): clients driven after it must read
        as the reference did, and its log must be made again with fresh lines
        (the writer notices at its next size check and tries once a second)."""
        a = self.a
        env = {k: v for k, v in self.env.items() if k != "ZEK_LOG_PATH"}
        runtime = os.path.join(self.root, "run-gone")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update({"XDG_RUNTIME_DIR": runtime, "ZEK_IPC_TCP_PORT": str(free_port())})
        low = os.path.join(env["XDG_STATE_HOME"], "Low")
        traces = os.path.join(low, "KVZ", "Logs")
        saved_env, saved_runtime = self.env, self.runtime
        self.env, self.runtime = env, runtime
        runs = []
        try:
            holder = self.phase_client("gone-holder", ["--hold", str(int(a.client_timeout))])
            try:
                wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                           a.client_timeout, "the holding client did not read the disc in time")
                servers = set(self.server_pids())
                before = sal_log_lines(traces)
                # Enough lines for the writer's check (1/32 of its 2 MiB), a
                # second for its retry, then lines that must reach the log: as
                # many clients as that takes, by what the server's start and
                # one client wrote (a small disc makes fewer lines a client).
                clients = tracegone_clients(sal_log_bytes(traces))
                shutil.rmtree(low, ignore_errors=True)
                deadline = now() + a.client_timeout
                after = None
                while now() < deadline and len(runs) < clients:
                    c = self.phase_client("gone")
                    runs.append(c)
                    self.wait_clients([c], a.client_timeout)
                    time.sleep(1.2)
                    after = sal_log_lines(traces)
                    if after and len(runs) >= 2:
                        break
                same = holder.p.poll() is None and bool(servers) and set(self.server_pids()) == servers
            finally:
                self.end(holder.p, 5)
                self.reap(holder.p)
        finally:
            # The server of this phase ends by itself after its last client;
            # one that does not is ended here, by its id.
            ended_by = now() + 15
            while self.ours() and now() < ended_by:
                time.sleep(0.5)
            for pid, program in self.ours().items():
                self.judge_leftover(pid, program, findings, "phase tracegone: ")
                try:
                    os.kill(pid, signal.SIGCONT)
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.env, self.runtime = saved_env, saved_runtime
        results = []
        for c in runs:
            w = self.judge_client(c)
            results.append("read" if not w else "FAILED")
            if w:
                findings.append(f"client {os.path.basename(c.name)}: {w}")
        if not before:
            findings.append(f"the SAL server's log in the user's folder was not written before the removal "
                            f"({traces}): nothing was judged")
            return "the user's log was not written before the removal"
        if not same:
            findings.append("traces after the removal not judged: the held SAL server did not run throughout "
                            "(holder " + reason_text(read(holder.name + ".err")) + ")")
            return "the held SAL server did not run throughout"
        if not after:
            findings.append(f"the SAL server's log folder, removed while it wrote, was not made again with fresh "
                            f"lines after {len(runs)} clients ({'no log' if after is None else 'an empty log'})")
        return (f"the user's log folder removed under a SAL server with {before} lines; {len(runs)} clients after: "
                f"{', '.join(results)}; its log after: {'none' if after is None else f'{after} lines'}")

    # ---- the phases of the lenses: a killed bridge, large posts, failing reads,
    # ---- a client's own session, a large body to a stopped server, bookmarks

    def phase_bridgekill(self, findings):
        """The bridge killed (-9) while posts go on, started again a few seconds
        later (a crash, an upgrade): the far observers get every post, those of
        the time it was down too, and the local one all of them."""
        a = self.a
        local = Observer("soak:klocal", "steady", None)
        far = [Observer(f"soak:kfar{i}", "far", "127.0.0.1") for i in range(a.kill_far_observers)]
        plan = [local] + far
        for o in plan:
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o, notification="SOAK_KILL")
        count = int((a.bridge_down + 10) * 10)  # ten a second: before, while down, after
        poster = self.post_batch("SOAK_KILL", "K1", count, 100)
        time.sleep(4)
        # A bridge that ended before this kill is judged, not hidden by it.
        findings += self.ended_servers()
        self.judged_ends.add(self.bridge.pid)
        os.kill(self.bridge.pid, signal.SIGKILL)
        self.bridge.wait()
        self.reap(self.bridge)
        time.sleep(a.bridge_down)
        self.start_bridge("ZekIpcBridge-after-kill.out")
        try:
            poster.wait(count * 0.1 + 90)
        except subprocess.TimeoutExpired:
            self.end(poster, 1)
            findings.append("the poster did not end in time")
        self.reap(poster)
        sent = self.posted_by(poster, "K1", count)
        if poster.returncode != 0:
            findings.append(f"the poster failed: {read(os.path.join(self.logs, 'poster-K1.err')).strip()}")
        posted = {s: (0, 0, int(s.rsplit(":", 1)[1]), 0.0) for s in sent}
        must = {o.name: list(posted) for o in plan}
        self.drain(plan, {k: set(v) for k, v in must.items()}, 120, quiet=30)
        rows = self.judge_observers(plan, posted, must, findings)
        self.end_observers(plan, findings)
        far_got = sum(len(set(senders_of(o.file)) & set(posted)) for o in far)
        return (f"bridge killed and started again {a.bridge_down:.0f} s later, {len(sent)} posted at 10/s; "
                f"far: {far_got} of {len(far) * len(sent)}; {rows[0]}")

    def phase_bridgelate(self, findings):
        """The bridge unscheduled for under a second now and then, as on a
        loaded machine, while posts go on: a late answer is no verdict on the
        observers behind it, far under every deadline (the hold, a poster's
        send deadline, the message time-out): they get every post, once and
        in order, as the local one does."""
        a = self.a
        local = Observer("soak:llocal", "steady", None)
        far = [Observer(f"soak:lfar{i}", "far", "127.0.0.1") for i in range(2)]
        plan = [local] + far
        for o in plan:
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o, notification="SOAK_LATE")
        count = int((a.bridge_stalls * 3 + 5) * 100)  # a hundred a second, past the last stall
        poster = self.post_batch("SOAK_LATE", "L1", count, 10)
        try:
            for _ in range(a.bridge_stalls):
                time.sleep(3)
                signal_process(self.bridge.pid, signal.SIGSTOP)
                time.sleep(a.bridge_stall)
                signal_process(self.bridge.pid, signal.SIGCONT)
        finally:
            signal_process(self.bridge.pid, signal.SIGCONT)
        try:
            poster.wait(count * 0.01 + 90)
        except subprocess.TimeoutExpired:
            self.end(poster, 1)
            findings.append("the poster did not end in time")
        self.reap(poster)
        sent = self.posted_by(poster, "L1", count)
        if poster.returncode != 0:
            findings.append(f"the poster failed: {read(os.path.join(self.logs, 'poster-L1.err')).strip()}")
        posted = {s: (0, 0, int(s.rsplit(":", 1)[1]), 0.0) for s in sent}
        must = {o.name: list(posted) for o in plan}
        self.drain(plan, {k: set(v) for k, v in must.items()}, 60)
        rows = self.judge_observers(plan, posted, must, findings)
        self.end_observers(plan, findings)
        return (f"bridge stopped {a.bridge_stalls} x {a.bridge_stall:g} s while {len(sent)} were posted at 100/s; "
                + ", ".join(rows))

    def phase_bigpost(self, findings):
        """Large posts to many observers that accept and never read, a slow
        reader of them and a healthy observer of the same name: the
        notification server keeps to its budget (plus a named slack), and the
        healthy observer loses nothing."""
        a = self.a
        frozen = [Observer(f"soak:frozen{i}", "frozen", None) for i in range(a.big_frozen)]
        slow = Observer("soak:bigslow", "slow", None)
        healthy = Observer("soak:bighealthy", "steady", None)
        for o, extra in [(o, ["--delay", "600000"]) for o in frozen] + [(slow, ["--delay", str(a.big_slow_ms)]),
                                                                         (healthy, [])]:
            o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
            self.start_observer(o, notification="SOAK_BIG", extra=extra)
        plan = frozen + [slow, healthy]
        before = (proc_sample(self.notify.pid) or (0, 0, 0))[0]
        size = a.big_mib << 20
        err = open(os.path.join(self.logs, "poster-G1.err"), "w")
        poster = self.spawn("poster G1", [self.program("ZekNotifyPeer"), "post", "SOAK_BIG", "--tag", "G1", "--count",
                                          str(a.big_posts), "--interval", str(a.big_interval), "--size", str(size)],
                            stderr=err)
        err.close()
        peak = before
        deadline = now() + a.big_posts * a.big_interval / 1000 + 120
        while now() < deadline:
            s = proc_sample(self.notify.pid)
            if s:
                peak = max(peak, s[0])
            if poster.poll() is not None and count_lines(healthy.file) >= a.big_posts:
                break
            if poster.poll() is not None and now() > deadline - 60:
                break
            time.sleep(0.5)
        if poster.poll() is None:
            self.end(poster, 1)
            findings.append("the poster of large notifications did not end in time")
        self.reap(poster)
        sent = self.posted_by(poster, "G1", a.big_posts)
        if poster.returncode != 0:
            findings.append(f"the poster failed: {read(os.path.join(self.logs, 'poster-G1.err')).strip()}")
        posted = {s: (0, 0, int(s.rsplit(":", 1)[1]), 0.0) for s in sent}
        self.drain([healthy], {healthy.name: set(posted)}, 60)
        rows = self.judge_observers([healthy], posted, {healthy.name: list(posted)}, findings)
        text = memory_fault("ZekNotifyServer", before, peak, a.notify_budget_mib, a.big_slack_mib)
        if text:
            findings.append(text)
        slow_got = count_lines(slow.file)
        self.end_observers(plan, findings)
        return (f"{len(sent)} posts of {a.big_mib} MiB to {len(frozen)} observers that never read, a "
                f"{a.big_slow_ms} ms reader (got {slow_got}) and a healthy one ({rows[0]}); server memory "
                f"{before // 1024} -> {peak // 1024} MiB at most (budget {a.notify_budget_mib} MiB + "
                f"{a.big_slack_mib} MiB slack)")

    def single_client(self, tag, study, extra=()):
        """A client of one study (--study), quicker than the whole disc."""
        self.client_count += 1
        name = os.path.join(self.logs, "clients", f"{tag}-{self.client_count}")
        out, err = open(name + ".json", "w"), open(name + ".err", "w")
        argv = [self.program("ZekViewerClient"), self.disc, "--json", "--study", str(study)] + list(extra)
        p = self.spawn(f"client {tag}", argv, stdout=out, stderr=err)
        out.close()
        err.close()
        c = ClientRun(p, tag, name, now())
        c.hung, c.study = False, study
        return c

    def judge_single(self, c):
        """None when a client of one study read what the reference read of it,
        else why not."""
        if getattr(c, "hung", False):
            return "no end within its time (ended by the soak)"
        if c.p.returncode != 0:
            return f"exit {c.p.returncode}: " + reason_text(read(c.name + ".err"))
        try:
            got, _ = normalised(read(c.name + ".json"))
        except ValueError as e:
            return f"answer is not JSON: {e}"
        # The bookmarks it added itself are no part of the reference.
        added = set(re.findall(r"adding bookmark (\{[^}]+\})", read(c.name + ".err")))
        marks = got["opened"].get("bookmarks", []) if isinstance(got, dict) and isinstance(got.get("opened"), dict) \
            else None
        if isinstance(marks, list):
            got["opened"]["bookmarks"] = [b for b in marks if not isinstance(b, dict) or b.get("id") not in added]
        return single_difference(self.ref, got, c.study)

    def timed_clients(self, runs, seconds):
        """Waits for them all, noting when each ended."""
        deadline = now() + seconds
        left = list(runs)
        while left:
            for c in list(left):
                if c.p.poll() is not None or now() >= deadline:
                    if c.p.poll() is None:
                        self.end(c.p, 1)
                        c.hung = True
                    self.reap(c.p)
                    c.ended = now()
                    left.remove(c)
            time.sleep(0.1)

    def phase_ownsession(self, findings):
        """A client passes a session object of its own that stalls whenever
        the server calls it, while storing a body; every other client, of that
        study and of others, is answered within its usual time."""
        a = self.a
        ids = [s["id"] for s in self.ref["studies"]]
        usual = []
        for _ in range(2):
            c = self.single_client("usual", ids[0])
            self.timed_clients([c], a.client_timeout)
            usual.append(c.ended - c.started)
            why = self.judge_single(c)
            if why:
                findings.append(f"a client alone before the stall: {why}")
        limit = max(usual) * 3 + a.usual_allowance
        staller = self.single_client("own-session", ids[0], ["--own-session", str(a.own_stall)])
        wait_until(lambda: staller.p.poll() is not None or re.search(r"asks the own session|stored under the own",
                                                                     read(staller.name + ".err")),
                   a.client_timeout, "the client with its own session did not store its body in time")
        called = "asks the own session" in read(staller.name + ".err")
        others = []
        for study in (ids[0], ids[1 % len(ids)], ids[2 % len(ids)]):
            others.append(self.single_client("beside-own-session", study))
            time.sleep(0.5)
        self.timed_clients(others, a.client_timeout)
        self.timed_clients([staller], a.own_stall + a.client_timeout)
        took = []
        for c in others:
            t = c.ended - c.started
            took.append(f"{t:.1f}")
            why = self.judge_single(c)
            if why:
                findings.append(f"a client beside the stalling session: {why}")
            elif t > limit:
                findings.append(f"a client of study {c.study} beside the stalling session took {t:.1f} s, its usual "
                                f"time is {max(usual):.1f} s (limit {limit:.0f} s)")
        m = re.search(r"stored under the own session: (.*)", read(staller.name + ".err"))
        # The staller itself: it ends by itself with an answer to its store (a
        # refusal with a reason is an answer; a hang, a crash or none is not).
        why = self.judge_single(staller)
        if why:
            findings.append(f"the client storing under its own stalling session: {why}")
        elif not m:
            findings.append("the client storing under its own stalling session got no answer to its store")
        return (f"usual {max(usual):.1f} s; the server {'called' if called else 'never called'} the own session "
                f"(stalls {a.own_stall} s), its store: {m.group(1)[:70] if m else '?'}; beside it: "
                f"{', '.join(took)} s (limit {limit:.0f} s)")

    def phase_bigbody(self, findings):
        """A client sends a body larger than the socket buffer while the SAL
        server is stopped past the send deadline; once it goes on, that
        client's kept session and objects answer, as do another client's."""
        a = self.a
        ids = [s["id"] for s in self.ref["studies"]]
        if len(ids) < 2:
            return ("skipped: the holder reads another study than the one the large body goes to: a disc of 2 "
                    "studies at least")
        # Of another study: the large body's bookmark is no part of its answer.
        holder = self.single_client("holder-body", ids[1 % len(ids)], ["--hold", str(int(a.body_stop + 12))])
        wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                   a.client_timeout, "the holding client did not read the disc in time")
        sender = self.single_client("large-body", ids[0], ["--hold", "2", "--add-bookmark", str(a.body_mib << 20)])
        wait_until(lambda: "holding the session" in read(sender.name + ".err") or sender.p.poll() is not None,
                   a.client_timeout, "the client with the large body did not read its study in time")
        servers = self.server_pids()
        for pid in servers:
            signal_process(pid, signal.SIGSTOP)
        time.sleep(a.body_stop)
        for pid in servers:
            signal_process(pid, signal.SIGCONT)
        self.timed_clients([sender, holder], a.client_timeout)
        why = self.judge_single(sender)
        if why:
            findings.append(f"the client that sent {a.body_mib} MiB while the server was stopped: {why}")
        held = self.judge_single(holder)
        if held:
            findings.append(f"another client's session held through the stop: {held}")
        # Its bookmark stays in the server: the next client starts a new one.
        self.kill_servers()
        return (f"server stopped {a.body_stop:.0f} s while a client sent a bookmark of {a.body_mib} MiB; that "
                f"client: {'read back and read again' if not why else 'FAILED'}; another held session: "
                f"{'read' if not held else 'FAILED'}")

    def phase_budget(self, findings):
        """Peers of the same user that each begin a large frame to the SAL
        server and stop (1 MiB and a byte of a 256 MiB frame: 2 MiB of its
        frame budget each) hold more than its whole budget; meanwhile a client
        that holds a session reads again and a new client activates and reads,
        both as the reference did, and no second server is started."""
        a = self.a
        ids = [s["id"] for s in self.ref["studies"]]
        # The holder reads again while the peers hold the budget, 4 s on; the
        # keeper holds a session past the peers and the new client's
        # activation, however long the peers take (a server whose last client
        # let go ends by design 5 s later: the phase would judge that).
        keeper = self.single_client("keeper-budget", ids[0], ["--hold", str(BUDGET_KEEPER_SECONDS)])
        wait_until(lambda: "holding the session" in read(keeper.name + ".err") or keeper.p.poll() is not None,
                   a.client_timeout, "the keeping client did not read the disc in time")
        holder = self.single_client("holder-budget", ids[0], ["--hold", "4"])
        wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                   a.client_timeout, "the holding client did not read the disc in time")
        servers = self.server_pids()
        if holder.p.poll() is not None or keeper.p.poll() is not None or len(servers) != 1:
            return self.unheld([keeper, holder], servers, findings)
        path = os.path.join(self.runtime, "zek", f"{servers[0]}.sock")
        part = bytes([0xff, 0xff, 0xff, 0x0f]) + bytes((1 << 20) + 1)
        peers, refused = [], 0
        peers_began = now()
        for _ in range(530):  # past the default budget (1 GiB)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peers.append(s)
            try:
                s.settimeout(5)
                s.connect(path)
                s.sendall(part)
            except OSError:
                refused += 1  # dropped for the budget: some of them must be
        peers_took = now() - peers_began
        during = self.single_client("during-budget", ids[1 % len(ids)])
        self.timed_clients([holder, during], a.client_timeout)
        kept = still_holding(keeper.p.poll(), read(keeper.name + ".err"))
        # One that ended by itself (not by the soak's end here) is judged.
        keeper_ended = keeper.p.poll() is not None
        self.end(keeper.p, 1)
        self.timed_clients([keeper], a.client_timeout)
        why = self.judge_single(keeper) if keeper_ended else None
        if why:
            findings.append(f"the client keeping a session while peers held the budget: {why}")
        # The peers the server let go for the budget: it breaks the frame of
        # the one that stopped sending longest ago once another needs room,
        # after what the peer sent sat in the kernel's buffer (its send ended
        # well), so only its end of the connection tells.
        dropped = sum(1 for s in peers if peer_closed(s))
        for s in peers:
            s.close()
        for c, what in ((holder, "the session held while peers held the budget"),
                        (during, "a client started while peers held the budget")):
            why = self.judge_single(c)
            if why:
                findings.append(f"{what}: {why}")
        after = self.server_pids()
        if after != servers and kept:
            findings.append(f"the SAL server {servers[0]} was joined or replaced by {after}")
        # More than the budget was asked for: unless some were let go, the
        # budget was never reached and the phase judged nothing of it.
        if len(peers) * 2 > 1024 and refused + dropped == 0:
            findings.append(f"{len(peers)} peers each asked for 2 MiB of the server's 1 GiB frame budget and none "
                            f"was let go: the budget was never reached (or is not kept)")
        if not kept:
            return (f"skipped: every session was let go before the new client ended (the peers took "
                    f"{peers_took:.0f} s of the keeper's {BUDGET_KEEPER_SECONDS} s): the server may end meanwhile")
        return (f"{len(peers)} peers each held 2 MiB of the server's frame budget ({refused} refused, {dropped} let go "
                f"since); held session: "
                f"{'read' if not self.judge_single(holder) else 'FAILED'}; new client: "
                f"{'read' if not self.judge_single(during) else 'FAILED'}; servers after: {len(after)}")

    def unheld(self, runs, servers, findings):
        """The end of a phase that could not hold a session on one server
        before its peers began: its clients are waited for and judged (one
        that ended early, crashed or hung is a finding); with none to find,
        the phase judged nothing of its peers: skipped, never ok."""
        self.timed_clients(runs, self.a.client_timeout)
        for c in runs:
            why = self.judge_single(c)
            if why:
                findings.append(f"a client that was to hold a session ({c.kind}): {why}")
        text = f"could not hold a session on one server (servers: {len(servers)})"
        return text if findings else "skipped: " + text

    def phase_tickets(self, findings):
        """A peer of the same user takes secure tickets from the SAL server
        until it is told to try again, keeps them, and goes as a killed process
        does (its socket closed, nothing released); a client reads while it
        holds them, a second peer of the same process takes as many after it,
        and a client started after it reads, all from the same server."""
        a = self.a
        ids = [s["id"] for s in self.ref["studies"]]
        holder = self.single_client("holder-tickets", ids[0], ["--hold", "20"])
        wait_until(lambda: "holding the session" in read(holder.name + ".err") or holder.p.poll() is not None,
                   a.client_timeout, "the holding client did not read the disc in time")
        servers = self.server_pids()
        if holder.p.poll() is not None or len(servers) != 1:
            return self.unheld([holder], servers, findings)
        path = os.path.join(self.runtime, "zek", f"{servers[0]}.sock")
        peer = TicketPeer(path)
        try:
            first, hr = peer.take_all()
            during = self.single_client("beside-tickets", ids[1 % len(ids)])
            self.timed_clients([during], a.client_timeout)
        finally:
            peer.close()
        if hr != RPC_E_SERVERCALL_RETRYLATER:
            findings.append(f"a peer taking tickets without end was answered 0x{hr:08x} after {first}")
        if first >= TICKETS_OF_ALL:
            findings.append(f"a peer took {first} tickets: the whole, no share of its own")
        # Its tickets go with it: a peer of the same process gets the share again.
        second = 0
        for _ in range(5):
            time.sleep(1)
            peer = TicketPeer(path)
            try:
                second, _ = peer.take_all()
            finally:
                peer.close()
            if second == first:
                break
        if second != first:
            findings.append(f"a peer took {second} tickets after one of its process took {first} and went: "
                            "the tickets of the peer that went stayed")
        after = self.single_client("after-tickets", ids[2 % len(ids)])
        replaced = self.server_pids() != servers
        self.timed_clients([holder, after], a.client_timeout)
        for c, what in ((holder, "the session held while peers took tickets"),
                        (during, "a client started while a peer held its tickets"),
                        (after, "a client started after the peers went with their tickets")):
            why = self.judge_single(c)
            if why:
                findings.append(f"{what}: {why}")
        if replaced:
            findings.append(f"the SAL server {servers[0]} was joined or replaced during the phase")
        return (f"peers took {first} and {second} tickets; beside them: "
                f"{'read' if not self.judge_single(during) else 'FAILED'}; after: "
                f"{'read' if not self.judge_single(after) else 'FAILED'}")

    def phase_launch(self, findings):
        """The disc's launcher (Skelto) on a CD-ROM medium made here, copying
        the viewer into the user's temporary cache, moving it into the
        all-users cache, or deleting the caches (/DELETE), killed (-9) at a
        random moment of it, over and over: after every kill no cache whose
        version file is there lacks a file of the medium's viewer, a launch
        that ended before its kill did its work (started the viewer, deleted
        the caches it knows, or was refused while a program really runs), a
        whole launch after the last kill starts the viewer from a whole
        cache, and a /DELETE let run to its end then ends, and deletes them."""
        a = self.a
        if not os.path.exists(self.program("Skelto")):
            return "skipped: no Skelto in the bin folder"
        base = os.path.join(self.root, "launch")
        medium = os.path.join(base, "Disc")
        launcher = os.path.join(medium, "zek", "bin", "Skelto")
        public = os.path.join(base, "users", "Public")
        viewers = os.path.join(base, "viewers.log")
        for d in ("zek/bin", "VIEWER/bin", "VIEWER/data"):
            os.makedirs(os.path.join(medium, d), exist_ok=True)
        os.makedirs(public, exist_ok=True)
        shutil.copy2(self.program("Skelto"), launcher)
        for version in ("zek/bin/Version.txt", "VIEWER/bin/Version.txt"):
            with open(os.path.join(medium, version), "w") as f:
                f.write("11.2.0\n")
        with open(os.path.join(medium, "zek", "Shembry"), "wb") as f:
            f.write(b"companion\n")
        viewer = os.path.join(medium, "VIEWER", "bin", "Pomvrey")
        with open(viewer, "w") as f:
            f.write(f"#!/bin/sh\necho \"$0\" >> '{viewers}'\n")
        os.chmod(viewer, 0o755)
        for i in range(a.launch_files):
            with open(os.path.join(medium, "VIEWER", "data", f"part{i:03}"), "wb") as f:
                f.write(self.rng.randbytes(a.launch_file_kib * 1024))

        def files(folder):
            found = {}
            for top, _, names in os.walk(folder):
                for n in names:
                    path = os.path.join(top, n)
                    found[os.path.relpath(path, folder)] = os.lstat(path).st_size
            return found
        reference = files(os.path.join(medium, "VIEWER"))
        caches = (os.path.join(self.env["XDG_CACHE_HOME"], "WQS Disc 11"),
                  os.path.join(public, "Application Data", "WQS Disc 11"))

        def torn():
            """The caches that say current (their version file is there) and
            lack or cut a file of the medium's viewer or the companion."""
            bad = []
            for cache in caches:
                if not os.path.exists(os.path.join(cache, "VIEWER", "bin", "Version.txt")):
                    continue
                got = files(os.path.join(cache, "VIEWER"))
                missing = ["VIEWER/" + n for n, size in sorted(reference.items()) if got.get(n) != size]
                if not os.path.isfile(os.path.join(cache, "zek", "Shembry")):
                    missing.append("zek/Shembry")
                if missing:
                    bad.append(f"{cache} says current and lacks or cuts {len(missing)} of the medium's files "
                               f"({', '.join(missing[:3])})")
            return bad
        def stagings():
            """The names of the staging folders beside the caches."""
            found = set()
            for cache in caches:
                try:
                    found |= {n for n in os.listdir(os.path.dirname(cache)) if n.startswith(".WQS Disc 11-")}
                except OSError:
                    pass
            return found
        # A SAL server of the user refuses every launch: this soak's are ended;
        # as root (whose processes on a shared machine are everybody's) each
        # launcher runs in a process namespace of its own, where it sees only
        # itself and the viewer it starts (waited for, to write its line).
        self.kill_servers()
        wrap = []
        status_file = os.path.join(self.logs, "launch.status")
        if os.geteuid() == 0 and shutil.which("unshare"):
            wrap = launch_wrap(status_file)
        with_public = dict(self.env, ZEK_DRIVE_TYPE="cdrom", PUBLIC=public)
        without_public = dict(self.env, ZEK_DRIVE_TYPE="cdrom")
        without_public.pop("PUBLIC", None)
        err = open(os.path.join(self.logs, "launch.err"), "w")

        def viewer_lines():
            return read(viewers).count("\n")

        def wait_for_viewer(lines, seconds=VIEWER_SECONDS):
            """Whether a viewer wrote its line after the `lines` there were."""
            wait_until = now() + seconds
            while viewer_lines() == lines and now() < wait_until:
                time.sleep(0.05)
            return viewer_lines() > lines

        def whole_launch(env, args=()):
            """A launch (or the command `args`) let run to its end: its exit
            status, its stderr, the viewer it started (or ""), and its
            seconds. Its stderr is judged for the programs it says run."""
            lines = viewer_lines()
            seen = process_ids()
            if wrap and os.path.exists(status_file):
                os.unlink(status_file)
            started, wall = now(), time.time()
            what = "a launch" if not args else " ".join(args)
            try:
                done = subprocess.run(wrap + [launcher, *args], env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=LAUNCH_LONGEST)
            except subprocess.TimeoutExpired as e:
                err.write(e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else e.stderr or "")
                raise Fault(f"{what} let run to its end did not end in {LAUNCH_LONGEST} s (it hangs)")
            took = now() - started
            if wrap:
                # To the launcher's end, when the wrap wrote its status, not
                # to the end of the wait for its viewer.
                try:
                    took = max(0.0, min(took, os.stat(status_file).st_mtime - wall))
                except OSError:
                    pass
            err.write(done.stderr)
            done.claim_failure = running_claim_failure(done.stderr, bool(wrap), seen)
            if done.returncode == 0 and not args:
                wait_for_viewer(lines)
            shown = read(viewers).split("\n")
            return done, shown[-2] if len(shown) > lines + 1 else "", took

        def deleted_failure(said, known):
            """What a /DELETE that ended with exit 0 left of the caches it
            knows (the all-users one only given PUBLIC): none, but those it
            said it kept because a program runs from them."""
            left = [c for c in known if os.path.lexists(c) and f"the viewer cache {c} is kept: " not in said]
            return f"it ended with exit 0 and left the cache {left[0]}" if left else None

        def judge_launch(done, started, when):
            if done.claim_failure:
                findings.append(f"{when}, the launch: {done.claim_failure}")
                return ""
            if done.returncode == 2 and "is running" in done.stderr:
                return f"skipped: {when}, the launch was refused: {done.stderr.strip()[:160]}"
            if done.returncode != 0 or not started:
                findings.append(f"{when}, the launch: exit {done.returncode}, viewer {started or 'not started'}: "
                                f"{done.stderr.strip()[:200]}")
            elif not any(started.startswith(c + "/") for c in caches):
                findings.append(f"{when}, the launch started the viewer from {started}, not from a cache")
            findings.extend(f"{when}: {t}" for t in torn())
            return ""

        try:
            # The first launch copies into the temporary cache, the second finds
            # it current: the kills fall between the end of a start and the end
            # of a copy.
            done, started, span = whole_launch(without_public)
            skipped = judge_launch(done, started, "at the start")
            if skipped or findings:
                return skipped or "the first launch failed"
            done, started, start = whole_launch(without_public)
            skipped = judge_launch(done, started, "at the start, with a current cache")
            if skipped or findings:
                return skipped or "the second launch failed"
            rounds = kills = 0
            deadline = now() + a.launch_seconds
            while now() < deadline and not findings:
                rounds += 1
                # Now and then the caches are gone (a new machine, a user's own
                # clean-up), so the next launch copies the viewer again.
                if self.rng.random() < 0.3:
                    for cache in caches:
                        shutil.rmtree(cache, ignore_errors=True)
                argv = [launcher] + (["/DELETE"] if self.rng.random() < 0.15 else [])
                if os.path.exists(status_file):
                    os.unlink(status_file)
                # Each round's stderr apart, to judge the round by, then kept in launch.err.
                round_err = open(os.path.join(self.logs, "launch-round.err"), "w+")
                lines = viewer_lines()
                running = process_ids() if not wrap else set()
                public_given = self.rng.random() < 0.5
                p = self.spawn("launcher", wrap + argv, stderr=round_err,
                               env=with_public if public_given else without_public)
                # Half the kills fall within half a second after a new staging
                # folder appears (a copy or move has begun), the others anywhere
                # after the launcher's start (a delete, a search, the start).
                seen = stagings()
                kill_at = now() + self.rng.uniform(0.5 * start, 1.2 * max(span, start))
                on_copy = self.rng.random() < 0.5
                killed = False
                while p.poll() is None:
                    if wrap and launch_said(status_file) is not None:
                        # The launcher has ended: only the wrap's wait is left,
                        # in which the viewer a launch started writes its line.
                        if argv[1:] or launch_said(status_file) != 0 or viewer_lines() > lines:
                            kill_launch(p, True)
                            break
                        time.sleep(0.005)
                        continue
                    if on_copy and stagings() - seen:
                        kill_at, on_copy = now() + self.rng.uniform(0, 0.5), False
                    if now() >= kill_at:
                        killed = kill_launch(p, bool(wrap))
                        break
                    time.sleep(0.005)
                p.wait()
                self.reap(p)
                round_err.seek(0)
                said = round_err.read()
                round_err.close()
                err.write(said)
                killed, crash, cut = launch_outcome(killed, status_file, p.returncode, bool(wrap))
                kills += killed
                what = f"after round {rounds} ({' '.join(argv[1:]) or 'launch'}, {'killed' if killed else 'ended'})"
                if crash:
                    findings.append(f"{what}: the launcher died by {crash}")
                elif not killed:
                    # A round that ended by itself is judged by what it must
                    # have done: the viewer started, the caches deleted, or a
                    # refusal while a program really runs.
                    status = launch_status(status_file, p.returncode, bool(wrap))
                    failed = round_failure(status, said) or running_claim_failure(
                        said, bool(wrap), running, None if wrap else p.pid)
                    if not failed and status == 0:
                        if argv[1:]:
                            failed = deleted_failure(said, caches if public_given else caches[:1])
                        # A kill that cut the wait after the launcher ended its
                        # viewer too: no line of it is owed then.
                        elif not cut and not wait_for_viewer(lines):
                            failed = "the launcher ended with exit 0 and started no viewer"
                    if failed:
                        findings.append(f"{what}: {failed}")
                findings.extend(f"{what}: {t}" for t in torn())
            if findings:
                return f"{rounds} rounds, {kills} killed: a launcher that failed or crashed, or a torn cache"
            done, started, _ = whole_launch(with_public)
            skipped = judge_launch(done, started, "after the last kill")
            detail = (f"{rounds} rounds of launches, moves and deletes ({span:.1f} s a launch that copies, "
                      f"{start:.1f} s one that does not), {kills} killed")
            if skipped:
                return f"skipped: {detail}; {skipped[9:]}"
            if findings:
                return f"{detail}; the last launch failed"
            # The rounds' deletes are killed or cut short by their round: one
            # is let run to its end, on the caches the last launch used.
            deleted, _, _ = whole_launch(with_public, ["/DELETE"])
            crash = launch_crash(deleted.returncode, bool(wrap))
            failed = (f"died by {crash}" if crash else round_failure(deleted.returncode, deleted.stderr)
                      or deleted.claim_failure)
            if not failed and deleted.returncode == 0:
                failed = deleted_failure(deleted.stderr, caches)
            if failed:
                findings.append(f"the delete let run to its end after the last launch: {failed}")
                return f"{detail}; the delete at the end failed"
            refused = " (refused: a program runs)" if deleted.returncode else ""
            return f"{detail}; the viewer started from {started}; a whole delete{refused}"
        finally:
            err.close()

    def phase_bookmarks(self, findings):
        """Two clients each add a bookmark with a body of their own to a study
        of their own, one after the other; then clients of those studies ask
        for each added body by the bookmark's id (the study object made
        anew), and one reads every bookmark of the disc: an added body reads
        as its writer's or fails, never as another's, and every one of the
        disc reads as the reference read it."""
        a = self.a
        ids = [s["id"] for s in self.ref["studies"]]
        # Each writer's answer holds its own bookmark, never the other's.
        if len(ids) < 2:
            return "skipped: the two writers add to a study each: a disc of 2 studies at least"
        written = {}  # bookmark id -> (study, body summary)
        results = []
        # Each holds its session before it adds and after (the study let go),
        # so that what it stored is still kept while the others ask.
        writers = []
        for study in (ids[1 % len(ids)], ids[2 % len(ids)]):
            writers.append(self.single_client("bookmark-writer", study, ["--hold", str(a.bookmark_hold),
                                                                         "--add-bookmark", str(a.bookmark_bytes)]))
            time.sleep(2)
        for w in writers:
            wait_until(lambda: w.p.poll() is not None or "after the bookmark" in read(w.name + ".err"),
                       a.client_timeout, "a client adding a bookmark did not add it in time")
        for w in writers:
            for gid, sid, body in re.findall(r"adding bookmark (\{[^}]+\}) to study (\d+), (.*)", read(w.name + ".err")):
                written[gid] = (int(sid), body.strip())
        again = []
        for gid, (sid, body) in written.items():
            r = self.single_client("bookmark-again", sid, ["--read-bookmark", gid])
            self.timed_clients([r], a.client_timeout)
            m = re.search(r"bookmark \{[^}]+\} of study \d+: (.*)", read(r.name + ".err"))
            got = m.group(1).strip() if m else "?"
            again.append("its own" if got == body else ("failed" if got.startswith("not read") else "ANOTHER"))
            if not m:
                findings.append(f"the client asking for bookmark {gid} again: {self.judge_single(r)}")
            elif death_by_signal(r.p.returncode):
                findings.append(f"the client asking for bookmark {gid} again died by "
                                f"{death_by_signal(r.p.returncode)}: {reason_text(read(r.name + '.err'))}")
            elif got != body and not got.startswith("not read"):
                others = [g for g, (_, b) in written.items() if b == got and g != gid]
                findings.append(f"bookmark {gid} of study {sid}, asked for again, read {got[:60]} instead of its "
                                f"writer's {body[:60]}" + (f" (the body of bookmark {others[0]})" if others else ""))
        self.timed_clients(writers, a.client_timeout)
        for w in writers:
            why = self.judge_single(w)
            results.append("read back" if not why else "FAILED")
            if why:
                findings.append(f"a client adding a bookmark to study {w.study}: {why}")
        reader = self.phase_client("bookmark-reader")
        self.wait_clients([reader], a.client_timeout)
        try:
            got = None if reader.p.returncode != 0 else normalised(read(reader.name + ".json"))[0]
        except ValueError:
            got = None
        if not isinstance(got, dict):
            # judge_client says why: its end, or an answer that is not JSON.
            findings.append(f"the client reading every body afterwards: "
                            f"{self.judge_client(reader) or 'answer is not a JSON object'}")
            read_text = "FAILED"
        else:
            listed = {bid for _, bid, _ in bookmark_bodies(got)}
            wrong = wrong_bodies(self.ref, got, {g: v for g, v in written.items() if g in listed})
            findings += wrong[:5]
            if len(wrong) > 5:
                findings.append(f"... and {len(wrong) - 5} more bodies read wrong")
            read_text = f"{len(wrong)} read wrong, {len(set(written) & listed)} of the added listed"
        self.kill_servers()
        return (f"two clients added a bookmark of {a.bookmark_bytes} bytes each ({', '.join(results)}); asked for "
                f"again by id: {', '.join(again)}; a client reading every body afterwards: {read_text}")

    def phase_failread(self, findings):
        """The SAL server and the global notification server run with opens,
        reads and directory reads of their files failing now and then
        (libZekFailReads.so preloaded; the notification server started again
        and again, as each start reads its registrations), then without: new
        clients and a session held through it read the whole reference again,
        every registration is still kept, and nothing of the disc or the site
        data was moved aside or lost."""
        a = self.a
        seam = self.program("libZekFailReads.so")
        if not os.path.exists(seam):
            return "skipped: libZekFailReads.so is not built (./dev.sh soak builds it)"
        counts_sal = os.path.join(self.logs, "failreads-Kalvorn")
        counts_notify = os.path.join(self.logs, "failreads-ZekNotifyServer")
        for folder in (counts_sal, counts_notify):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        switch = os.path.join(self.root, "tmp", "failreads-on")

        def failing(env, under, rate, counts, on_while=None, calls="open,read,list"):
            e = dict(env, LD_PRELOAD=seam, ZEK_FAIL_READS_UNDER=under, ZEK_FAIL_READS_RATE=f"{rate:g}",
                     ZEK_FAIL_READS_COUNTS=counts, ZEK_FAIL_READS_CALLS=calls)
            if on_while:
                e["ZEK_FAIL_READS_SWITCH"] = on_while
            return e

        site = self.env["ZEK_SITE_DATA_PATH"]
        data = os.path.join(site, "notifydata.txt")
        # A site configuration that names a global notification server on this
        # host, for it and its observers only.
        config = os.path.join(self.root, "config-global")
        os.makedirs(config, mode=0o700, exist_ok=True)
        host = socket.gethostname()
        with open(os.path.join(config, "servers.txt"), "w") as f:
            f.write(f"DOMAIN_LIST=D1\nD1.HOST_LIST=127.0.0.1\nD1.HOST_LIST={host}\n"
                    f"GLOBAL_NOTIFICATION_SERVER={host}:ZEKGlobalNotify\n")
        genv = dict(self.env, ZEK_SITE_CONFIG_PATH=config)
        # The notification server reads its registrations once a start, at its
        # first registration or post: its rate is higher, so that one of its
        # starts meets a failed read.
        genv_failing = failing(genv, site, a.fail_rate_notify, counts_notify)
        gout = open(os.path.join(self.logs, "failread-ZekNotifyServer-global.out"), "w")
        global_argv = [self.program("ZekNotifyServer"), "--global", "--delay", "0"]
        # Registrations the global server keeps, made while nothing fails.
        glob = self.spawn("ZekNotifyServer --global", global_argv, stdout=gout, stderr=gout, env=genv)
        time.sleep(1.5)
        regs = [Observer(f"soak:kept{i}", "kept", None) for i in range(a.kept_registrations)]
        try:
            for o in regs:
                o.file = os.path.join(self.logs, "observers", o.name.replace(":", "-") + ".txt")
                self.start_observer(o, notification="SOAK_KEPT", extra=["--global"], env=genv)
            # A registration is one-way: "ready" says it was sent, not that the
            # server has filed it; the server is ended only once the file holds
            # them all (or the time a loaded server may take has passed).
            filed_by = now() + 20
            while registrations_in(read(data), "soak:kept") < len(regs) and now() < filed_by:
                time.sleep(0.2)
        finally:
            for o in regs:
                if o.proc is not None:
                    self.end(o.proc, 2)
            self.end(glob, 5)
        kept = registrations_in(read(data), "soak:kept")
        if kept < len(regs):
            raise Fault(f"the global notification server kept {kept} of {len(regs)} registrations before the "
                        f"failures began")
        # The SAL server, started with failures on as COM would start it,
        # reading this disc (its first listing of the data folder fails now and
        # then too); clients one after another keep it busy.
        self.kill_servers()
        disc_before = sizes_under(self.disc)
        # As a client gives it: the data folder with its closing slash.
        disc_data = os.path.join(self.disc, "data", "")
        under = disc_data if os.path.isdir(disc_data) else self.disc
        with open(switch, "w"):
            pass
        kout = open(os.path.join(self.logs, "failread-Kalvorn.out"), "a")
        kalvorn = self.spawn("Kalvorn with failing reads", [self.program("Kalvorn"), "-Embedding"], stdout=kout,
                             stderr=kout, env=failing(dict(self.env, ZEK_HOOK_DATA_PATH=under), self.disc,
                                                      a.fail_rate, counts_sal, switch, a.fail_calls))
        kout.close()
        try:
            wait_until(lambda: kalvorn.poll() is not None or kalvorn.pid in self.server_pids(), 10,
                       "the SAL server did not start in 10 s")
        except Fault as e:
            self.end(kalvorn, 1)
            os.unlink(switch)
            raise e
        holder = None
        during = collections.Counter()
        client = None
        starts = failed_starts = registered = 0
        ends = []
        end_at = now() + a.fail_seconds
        while now() < end_at:
            # A client that holds its session through the failures and reads
            # again after them (started again until one gets that far), and
            # clients one after another.
            if holder is None or holder.p.poll() is not None:
                if holder is not None:
                    self.reap(holder.p)
                    # Its first read met the failures: a client of that time.
                    during[self.judge_during(holder, findings)] += 1
                holder = self.phase_client("failread-holder", ["--hold", str(int(a.fail_seconds + 20))])
            if client is None or client.p.poll() is not None:
                if client is not None:
                    self.reap(client.p)
                    during[self.judge_during(client, findings)] += 1
                client = self.phase_client("failread-during")
            # The global notification server started again with failing reads,
            # and an observer registered again (which makes it read its file).
            starts += 1
            g = self.spawn("ZekNotifyServer --global with failing reads", global_argv, stdout=gout, stderr=gout,
                           env=genv_failing)
            time.sleep(a.fail_restart)
            o = regs[0]
            argv = [self.program("ZekNotifyPeer"), "observe", o.name, o.file, "SOAK_KEPT", "--global"]
            err = open(o.file + ".err", "a")
            peer = self.spawn(f"observer {o.name}", argv, stdout=subprocess.PIPE, stderr=err, env=genv)
            err.close()
            if read_line(peer.stdout, 5) == "ready":
                registered += 1
            self.end(peer, 2)
            if g.poll() is not None:
                failed_starts += 1
            self.end(g, 5)
            ends.append(g.returncode)
            if kalvorn.poll() is not None:
                break
        # Failures off in the same process (it looks at the switch every
        # 100 ms of its reads).
        os.unlink(switch)
        time.sleep(0.5)
        if client is not None:
            self.wait_clients([client], a.client_timeout)
            during[self.judge_during(client, findings)] += 1
        failed_sal = failure_counts(counts_sal)
        failed_notify = failure_counts(counts_notify)
        # Nothing fails any more: the same server answers as the reference did.
        results = []
        held = "none held"
        if kalvorn.poll() is not None:
            status = kalvorn.returncode
            findings.append(f"the SAL server ended while reads failed ("
                            f"{signal_name(-status) if status < 0 else f'status {status}'})")
            results.append("not asked: the server had ended")
            if holder is not None:
                self.end(holder.p, 1)
        elif sum(failed_sal) == 0:
            results.append("not judged")
            findings.append("no read of the SAL server failed: its half not judged (raise --fail-rate)")
            if holder is not None:
                self.end(holder.p, 1)
        else:
            # A holder still in its first read when the failures stopped may
            # yet end by one it met: it then held nothing through them.
            if holder is not None:
                try:
                    wait_until(lambda: holder.p.poll() is not None or "holding the session" in read(holder.name + ".err"),
                               a.client_timeout, "")
                except Fault:
                    pass  # judged below as the session held: a hang is a finding there
                if holder.p.poll() is not None:
                    self.reap(holder.p)
                    during[self.judge_during(holder, findings)] += 1
                    holder, held = None, "none held through (the last one ended by the failures)"
            results, held = self.judge_after_failures("failread", holder, a.fail_seconds, "the failures",
                                                      "a client after the failures", findings, held)
        self.kill_servers()
        self.end(kalvorn, 5)
        disc_after = sizes_under(self.disc)
        moved = sorted(set(disc_before) ^ set(disc_after)) + emptied_files(disc_before, disc_after)
        if moved:
            findings.append(f"the disc changed under failing reads: {len(moved)} files ({', '.join(moved[:3])}"
                            f"{' ...' if len(moved) > 3 else ''})")
        # The global server started while its configuration cannot be read (every
        # open of it failing for a second): once it reads again, the server is
        # found under the configured name, never under the fallback one.
        cfg_switch = os.path.join(self.root, "tmp", "failreads-config-on")
        with open(cfg_switch, "w"):
            pass
        g = self.spawn("ZekNotifyServer --global, its configuration unreadable", global_argv, stdout=gout,
                       stderr=gout, env=failing(genv, config, 1, counts_notify, cfg_switch, "open"))
        time.sleep(1)
        os.unlink(cfg_switch)
        configured, fallback = f"{host}:ZEKGlobalNotify", f"{host}:globalnotify"
        try:
            wait_until(lambda: g.poll() is not None or configured in os.listdir(self.ipc_folder()), 10, "")
        except Fault:
            pass
        served = set(os.listdir(self.ipc_folder()))
        if fallback in served or configured not in served:
            findings.append(f"the global notification server started while its configuration could not be read "
                            f"serves {fallback if fallback in served else 'no name'}, not {configured}")
        self.end(g, 5)
        # The global server once more, nothing failing: every registration kept.
        glob = self.spawn("ZekNotifyServer --global", global_argv, stdout=gout, stderr=gout, env=genv)
        time.sleep(2)
        alone = glob.poll()
        self.end(glob, 5)
        gout.close()
        if alone is not None:
            findings.append(f"the global notification server, started again with nothing failing, ended by itself "
                            f"({signal_name(-alone) if alone < 0 else f'status {alone}'})")
        aside = sorted(n for n in os.listdir(site) if n.startswith("notifydata.txt.bad-"))
        if aside:
            findings.append(f"moved aside after failed reads: {len(aside)} files ({', '.join(aside[:2])}"
                            f"{' ...' if len(aside) > 2 else ''}; notifydata.txt holds "
                            f"{registrations_in(read(data), 'soak:kept')} of {kept} registrations)")
        after_kept = registrations_in(read(data), "soak:kept")
        if after_kept < kept:
            findings.append(f"the global notification server keeps {after_kept} of {kept} registrations after the "
                            f"failed reads")
        if sum(failed_notify) == 0:
            findings.append("no read of the global notification server failed: its half not judged (raise "
                            "--fail-rate-notify)")
        crashed = deaths_by_signal(ends)
        if crashed:
            findings.append("the global notification server died by a signal under failing reads: "
                            + ", ".join(f"{n} x{k}" for n, k in sorted(crashed.items())))
        return (f"SAL server: opens, reads and listings of the disc failing at {a.fail_rate:g} for "
                f"{a.fail_seconds:.0f} s ({failed_sal[0]} opens, {failed_sal[1]} reads, {failed_sal[2]} listings "
                f"failed); clients during: {during['read']} read, {during['failed']} failed, {during['wrong']} answered "
                f"wrong; after: "
                f"{', '.join(results)}; held session: {held}; global notification server started {starts} times at "
                f"{a.fail_rate_notify:g} ({sum(failed_notify)} calls failed, {failed_starts} ended by themselves, "
                f"{registered} registered an observer again), registrations {after_kept} of {kept}, "
                f"{len(aside)} files moved aside")

    def phase_flakydisc(self, findings):
        """The disc fails now and then while clients read, as a failing drive
        does: the SAL server's opens, reads, listings and looks (lstat, stat,
        realpath) of the disc fail at a rate, each only after a wait, as a
        drive retrying a bad sector answers (libZekFailReads.so), while clients
        read one after another and a session is held through it. Two servers
        meet it: one started on the flaky disc (its first listing fails and
        backs off), and one, in a runtime folder of its own, that read the disc
        whole before it turned flaky (its clients are answered study by study:
        a large disc's first listing fails nearly always, one draw an entry,
        so the first server's clients are seldom answered at all). A client
        then is answered or fails, never hangs past its time, and never gets a
        failure as what the disc holds. Then, nothing failing, new clients and
        the held session read the whole reference: no failure was kept."""
        a = self.a
        seam = self.program("libZekFailReads.so")
        if not os.path.exists(seam):
            return "skipped: libZekFailReads.so is not built (./dev.sh soak builds it)"
        counts = os.path.join(self.logs, "flakydisc-Kalvorn")
        shutil.rmtree(counts, ignore_errors=True)
        os.makedirs(counts)
        switch = os.path.join(self.root, "tmp", "flakydisc-on")
        self.kill_servers()
        disc_data = os.path.join(self.disc, "data", "")
        under = disc_data if os.path.isdir(disc_data) else self.disc
        env = dict(self.env, ZEK_HOOK_DATA_PATH=under, LD_PRELOAD=seam, ZEK_FAIL_READS_UNDER=self.disc,
                   ZEK_FAIL_READS_RATE=f"{a.flaky_rate:g}", ZEK_FAIL_READS_COUNTS=counts,
                   ZEK_FAIL_READS_SWITCH=switch, ZEK_FAIL_READS_CALLS="open,read,list,look",
                   ZEK_FAIL_READS_WAIT_MS=str(a.flaky_wait_ms))
        scanned_runtime = os.path.join(self.root, "run-flaky")
        os.makedirs(scanned_runtime, mode=0o700, exist_ok=True)
        # Its own runtime folder and port; its clients read without the preload.
        scanned_port = str(free_port())
        scanned_server_env = dict(env, XDG_RUNTIME_DIR=scanned_runtime, ZEK_IPC_TCP_PORT=scanned_port)
        scanned_env = dict(self.env, XDG_RUNTIME_DIR=scanned_runtime, ZEK_IPC_TCP_PORT=scanned_port)
        kout = open(os.path.join(self.logs, "flakydisc-Kalvorn.out"), "a")
        try:
            # The server that reads the disc whole first, while nothing fails.
            scanned = self.spawn("Kalvorn that read the disc before it turned flaky",
                                 [self.program("Kalvorn"), "-Embedding"], stdout=kout, stderr=kout,
                                 env=scanned_server_env)
            wait_until(lambda: scanned.poll() is not None or scanned.pid in self.in_runtime(scanned_runtime,
                                                                                             self.server_pids),
                       10, "the SAL server did not start in 10 s")
            # Its first client reads the disc whole and holds its session (so
            # the server stays) through the flaky time; it reads again after.
            first = self.phase_client("flaky-scanned-holder", ["--hold", str(int(a.flaky_seconds + STORE_LONGEST_BACK_OFF
                                                                                 + 20))], env=scanned_env)
            wait_until(lambda: "holding the session" in read(first.name + ".err") or first.p.poll() is not None,
                       a.client_timeout, "the first client of the disc did not read it in time")
            if first.p.poll() is not None:
                self.reap(first.p)
                raise Fault(f"the first client of the disc, before it turned flaky: {self.judge_client(first)}")
            with open(switch, "w"):
                pass
            kalvorn = self.spawn("Kalvorn on a flaky disc", [self.program("Kalvorn"), "-Embedding"], stdout=kout,
                                 stderr=kout, env=env)
            wait_until(lambda: kalvorn.poll() is not None or kalvorn.pid in self.server_pids(), 10,
                       "the SAL server did not start in 10 s")
            return self.flakydisc_run(kalvorn, scanned, scanned_env, first, counts, switch, findings)
        finally:
            kout.close()
            if os.path.exists(switch):
                os.unlink(switch)
            # The scanned server's runtime: it and anything COM started there
            # is ended here, by its id.
            for pid in self.in_runtime(scanned_runtime, self.ours):
                signal_process(pid, signal.SIGCONT)
                signal_process(pid, signal.SIGKILL)

    def in_runtime(self, runtime, ask):
        """What `ask` (server_pids, ours) answers of another runtime folder."""
        saved, self.runtime = self.runtime, runtime
        try:
            return ask()
        finally:
            self.runtime = saved

    def flakydisc_run(self, kalvorn, scanned, scanned_env, scanned_holder, counts, switch, findings):
        a = self.a
        during = collections.Counter()
        answered = collections.Counter()  # server -> clients of the flaky time that gave an answer

        def judge(c, server):
            during[self.judge_during(c, findings)] += 1
            answered[server] += bool(read(c.name + ".json").strip())
        holder = client = other = None
        end_at = now() + a.flaky_seconds
        while now() < end_at and kalvorn.poll() is None:
            if holder is None or holder.p.poll() is not None:
                if holder is not None:
                    self.reap(holder.p)
                    # Its first read met the flaky disc: a client of that time.
                    judge(holder, "started")
                holder = self.phase_client("flaky-holder",
                                           ["--hold", str(int(a.flaky_seconds + STORE_LONGEST_BACK_OFF + 20))])
            if client is None or client.p.poll() is not None:
                if client is not None:
                    self.reap(client.p)
                    judge(client, "started")
                client = self.phase_client("flaky-during")
            if scanned.poll() is None and (other is None or other.p.poll() is not None):
                if other is not None:
                    self.reap(other.p)
                    judge(other, "scanned")
                other = self.phase_client("flaky-scanned", env=scanned_env)
            time.sleep(0.2)
        os.unlink(switch)
        time.sleep(0.5)
        for c, server in ((client, "started"), (other, "scanned")):
            if c is not None:
                self.wait_clients([c], a.client_timeout)
                judge(c, server)
        failed = failure_counts(counts)
        results, held = [], "none held"
        if not sum(answered.values()):
            self.not_judged.append("phase flakydisc: no client was answered while the disc was flaky: whether a "
                                   "failure passes for what the disc holds was not judged")
        for server, what in ((kalvorn, "the SAL server started on a flaky disc"),
                             (scanned, "the SAL server that read the disc before it turned flaky")):
            if server.poll() is not None:
                status = server.returncode
                findings.append(f"{what} ended ({signal_name(-status) if status < 0 else f'status {status}'})")
        if kalvorn.poll() is not None or sum(failed) == 0:
            if sum(failed) == 0 and kalvorn.poll() is None:
                findings.append("no call of the SAL server failed: not judged (raise --flaky-rate)")
            for h in (holder, scanned_holder):
                if h is not None:
                    self.end(h.p, 1)
        else:
            # A read that failed slowly is not made again before its back-off:
            # once the longest has passed, nothing of the flaky time may be kept.
            time.sleep(STORE_LONGEST_BACK_OFF + 1)
            # A holder that has ended by now did not hold its session through:
            # its first read met the flaky disc (a failure during, as above).
            if holder is not None and holder.p.poll() is not None:
                self.reap(holder.p)
                judge(holder, "started")
                holder, held = None, "none held through (the last one ended in the flaky time)"
            results, held = self.judge_after_failures("flaky", holder, a.flaky_seconds, "the flaky disc",
                                                      "a client after the flaky disc read well again", findings, held)
            if scanned.poll() is None:
                again = self.phase_client("flaky-scanned-after", env=scanned_env)
                self.wait_clients([again], a.client_timeout)
                why = self.judge_client(again)
                results.append("read" if not why else "FAILED")
                if why:
                    findings.append(f"a client of the server that read the disc first, after the flaky disc: {why}")
            # The session held on that server from before the flaky time.
            self.wait_clients([scanned_holder], a.flaky_seconds + STORE_LONGEST_BACK_OFF + 20 + a.client_timeout)
            why = self.judge_client(scanned_holder)
            held += "; on the server that read the disc first: " + ("read again" if not why else "FAILED")
            if why:
                findings.append(f"the session held on the server that read the disc first, through the flaky disc: "
                                f"{why}")
        self.kill_servers()
        self.end(kalvorn, 5)
        self.end(scanned, 5)
        return (f"SAL server: opens, reads, listings and looks of the disc failing at {a.flaky_rate:g} after "
                f"{a.flaky_wait_ms} ms each for {a.flaky_seconds:.0f} s ({failed[0]} opens, {failed[1]} reads, "
                f"{failed[2]} listings, {failed[3]} looks failed); clients during: {during['read']} read, "
                f"{during['failed']} failed, {during['wrong']} answered wrong (answered: {answered['started']} of the "
                f"server started on it, {answered['scanned']} of the one that read it first); after: "
                f"{', '.join(results) or 'none'}; held session: {held}")

    def judge_after_failures(self, tag, holder, seconds, what, after_text, findings, held="none held"):
        """Once the failures are off: two new clients must read the reference,
        and the session `holder` held through them (if any) must read it again.
        Returns the new clients' results and the held session's."""
        after = [self.phase_client(f"{tag}-after") for _ in range(2)]
        self.wait_clients(after, self.a.client_timeout)
        results = []
        for c in after:
            why = self.judge_client(c)
            results.append("read" if not why else "FAILED")
            if why:
                findings.append(f"{after_text}: {why}")
        if holder is not None:
            self.wait_clients([holder], seconds + self.a.client_timeout)
            why = self.judge_client(holder)
            held = "read again" if not why else "FAILED"
            if why:
                findings.append(f"the session held through {what}: {why}")
        return results, held

    def kill_servers(self):
        for pid in self.server_pids():
            self.killed_servers.add(pid)
            signal_process(pid, signal.SIGCONT)
            signal_process(pid, signal.SIGKILL)
        deadline = now() + 10
        while self.server_pids() and now() < deadline:
            time.sleep(0.2)

    # ---- the servers' resources ---------------------------------------------------

    def sample(self):
        t = now() - self.started
        targets = [("ZekNotifyServer", self.notify.pid), ("ZekIpcBridge", self.bridge.pid)]
        targets += [("Kalvorn", pid) for pid in self.server_pids()]
        for what, pid in targets:
            s = proc_sample(pid)
            if s:
                self.samples[(what, pid)].append((t,) + s)

    def trends(self):
        rows = []
        with open(os.path.join(self.logs, "samples.csv"), "w") as f:
            f.write("process,pid,seconds,rss_kib,threads,fds\n")
            for (what, pid), ss in self.samples.items():
                for s in ss:
                    f.write(f"{what},{pid},{s[0]:.1f},{s[1]},{s[2]},{s[3]}\n")
        judged = 0
        for (what, pid), ss in sorted(self.samples.items(), key=lambda kv: kv[1][0][0]):
            first, last = ss[0], ss[-1]
            verdicts = []
            span = last[0] - first[0]
            for i, name, floor, share in ((1, "memory", 8192, 0.2), (2, "threads", 4, 0), (3, "descriptors", 8, 0)):
                verdict = trend([(s[0], s[i]) for s in ss], floor, share, self.a.trend_span)
                if verdict == TOO_SHORT:
                    verdicts = [f"{TOO_SHORT} ({span:.0f} s)"]
                    break
                if verdict == GROWING:
                    verdicts.append(f"{name} {GROWING}")
                    self.fault(f"{what} (process {pid}): {name} {GROWING} "
                               f"({first[i]} -> {last[i]} over {span:.0f} s)")
            judged += not (verdicts and verdicts[0].startswith(TOO_SHORT))
            rows.append((what, pid, len(ss), f"{span:.0f}", f"{first[1] // 1024}->{last[1] // 1024} MiB",
                         f"{first[2]}->{last[2]}", f"{first[3]}->{last[3]}", ", ".join(verdicts) or "steady"))
        if not judged:
            self.not_judged.append(
                f"the servers' memory, threads and descriptors: no server was sampled {self.a.trend_span:.0f} s "
                f"({FEWEST_SAMPLES} times) in a mixed run of {self.a.seconds} s; give the mixed run "
                f"{3 * self.a.trend_span:.0f} s at least (--mixed-seconds, or more --seconds)")
        return rows

    # ---- the end ------------------------------------------------------------------

    def fault(self, text):
        self.faults.append(text)

    def cleanup(self):
        """Ends every process started here, then any process left in the
        private runtime folder (the SAL server and what COM started), by id."""
        for pid, (p, what) in list(self.procs.items()):
            self.end(p, 5)
        self.unmount()
        if not hasattr(self, "runtime"):
            return
        # The SAL server ends by itself 6 to 8 s after its last client.
        deadline = now() + 15
        while self.ours() and now() < deadline:
            time.sleep(0.5)
        left = self.ours()
        for pid, program in left.items():
            self.judge_leftover(pid, program, self.faults, "", "; ended by the soak")
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def judge_leftover(self, pid, program, findings, where, after=""):
        """A server still running after the last client: a fault into
        `findings`, a note, or, where its connections could not be listed,
        not judged (never a clean verdict on what was not looked at)."""
        text, fault = self.leftover(pid, program)
        if fault:
            findings.append(text + after)
        elif fault is None:
            self.not_judged.append(where + text + after)
        else:
            self.notes.append(text + after)

    def leftover(self, pid, program):
        """The verdict on a server still running after the soak's last client:
        (text, whether it is a fault). Every process connected to it counts
        as its client: one the soak did not start (another program using its
        folders) makes it no fault, and a peer that cannot be seen (another
        user's) makes it one the soak cannot judge."""
        peers = socket_peers(pid)
        servers = set(self.ours())
        if peers is None:
            return leftover_verdict(program, pid, None)
        return leftover_verdict(program, pid, [(p, process_name(p) if p else None) for p in peers
                                               if p not in servers])

    def report(self):
        out = []
        out.append(f"Soak: {self.a.total_seconds} s ({self.a.seconds} s mixed, then the phases), "
                   f"{self.a.studies} studies, seed {self.a.seed}, logs in {self.logs}")
        out.append("")
        table = [("clients", "runs", "ok", "failed", "excused", "differs")]
        for kind in ("steady", "slow", "victim"):
            rs = [r for r in self.runs if r.kind == kind]
            ok = sum(1 for r in rs if r.code == 0 and not r.differs)
            excused = sum(1 for r in rs if r.excused())
            failed = sum(1 for r in rs if r.reason and not r.differs and not r.excused())
            table.append((kind, str(len(rs)), str(ok), str(failed), str(excused),
                          str(sum(1 for r in rs if r.differs))))
        out += columns(table)
        out.append(f"(excused: the client was killed or stopped by the soak, or the SAL server was killed "
                   f"while it ran, and it ended in its time by no crash; {len(self.server_kills)} server kills, "
                   f"{len(self.servers_seen)} server processes answered, "
                   f"{len(self.servers_ended)} ended by themselves while the run went on)")
        reasons = collections.Counter()
        for r in self.runs:
            if r.reason:
                tag = "excused" if r.excused() else "FAULT"
                reasons[(r.reason, r.kind, tag)] += 1
                if tag == "FAULT":
                    self.fault(f"{r.kind} client {os.path.basename(r.name)}: {r.reason}")
        if reasons:
            out.append("")
            out += columns([("failures by reason", "client", "count", "")] +
                           [(k[0][:110], k[1], str(v), k[2]) for k, v in reasons.most_common()])
        out.append("")
        out += columns([("observer", "kind", "got", "must have", "missing", "twice", "reordered", "unknown")] +
                       [tuple(str(x) for x in row) for row in self.observer_rows])
        failed = sum(1 for b in self.batches if b[4].returncode != 0)
        out.append(f"(posted {len(self.posted)} notifications in {len(self.batches)} poster processes, "
                   f"{failed} of which failed)")
        out.append("")
        out += columns([("server", "pid", "samples", "seconds", "memory", "threads", "descriptors", "trend")] +
                       [tuple(str(x) for x in row) for row in self.trends()])
        if getattr(self, "phase_rows", None):
            out.append("")
            # What happened is prose: left-aligned after the figures.
            head = columns([("phase", "seconds", "verdict")] + [(r[0], r[1], r[2]) for r in self.phase_rows])
            texts = ["what happened", "-------------"] + [r[3] for r in self.phase_rows]
            out += [f"{h}  {t}" for h, t in zip(head, texts)]
        out.append("")
        for n in self.notes:
            out.append(f"note: {n}")
        out += closing(self.faults, self.not_judged)
        return "\n".join(out) + "\n"


class Lane:
    def __init__(self, index, kind):
        self.index, self.kind, self.proc = index, kind, None


class ClientRun:
    def __init__(self, p, kind, name, started):
        self.p, self.kind, self.name, self.started = p, kind, name, started
        self.plan, self.act_at, self.stop_for, self.stopped = "none", 0, 0, False
        self.disturbed = []
        self.code = None
        self.ended = None
        self.reason = None
        self.differs = False
        self.crashed = False
        self.hung = False
        self.sink_delay = 0

    def excused(self):
        """A failure the soak caused (it killed or stopped the client, or its
        server): never an answer that differs, never a crash, never a hang."""
        return (bool(self.reason) and bool(self.disturbed) and not self.differs and not self.crashed
                and not self.hung)


class Observer:
    def __init__(self, name, kind, host):
        self.name, self.kind, self.host = name, kind, host
        self.proc, self.stopped, self.absences, self.ready_at, self.next_act = None, False, 0, 0, 0
        self.stops = []  # [stopped at, continued at] of each stop


# ---- the checks ---------------------------------------------------------------------

def told_behind(said):
    """The observers the notification server said were at their bound for
    longer than the hold, in what it wrote: from then on each lost some of
    its oldest notifications."""
    return set(re.findall(r'Observer "([^"]+)" on host "[^"]*" has been at its bound for longer than the hold', said))


def slow_reader_findings(plan, must, judged, behind, got):
    """The findings of judge_observers for slow readers, less the losses of
    those told behind: they may lose some of their oldest, never the latest
    posted (it is always kept)."""
    out = []
    for f in judged:
        name = f.split()[1].rstrip(":") if f.startswith("observer ") else None
        if name in behind and f.endswith("did not arrive"):
            continue
        out.append(f)
    for o in plan:
        if o.name in behind and must[o.name]:
            latest = max(must[o.name], key=lambda s: int(s.rsplit(":", 1)[1]))
            if latest not in got[o.name]:
                out.append(f"observer {o.name}: its latest notification ({latest}) did not arrive")
    return out


# What a stopped observer may lose once continued: it reads the connection it
# was stopped on to its end, and the server looks at it again after a back-off
# of 5 s at most, its latest notifications kept meanwhile; past a hold and
# that back-off, and twice that for a loaded machine, it loses nothing.
STOPPED_GRACE = 15.0


def stopped_must(posted, ended, stops):
    """What an observer that was stopped (`stops`: [stopped at, continued at]
    of each stop) must have: every notification of a poster process that
    started STOPPED_GRACE after a continue and ended before the next stop.
    `posted`: sender -> (lane, batch, number, poster start); `ended`: poster
    tag -> when it ended (None: not seen to end)."""
    spans = [(cont + STOPPED_GRACE, stops[i + 1][0] if i + 1 < len(stops) else None)
             for i, (_, cont) in enumerate(stops) if cont is not None]
    if not stops:
        spans = [(float("-inf"), None)]
    must = []
    for sender, (_, _, _, started) in posted.items():
        end = ended.get(sender.rsplit(":", 1)[0])
        if any(started >= a and (b is None or (end is not None and end <= b)) for a, b in spans):
            must.append(sender)
    return must


def check_deliveries(senders, posted, must):
    """What one observer got (senders "<poster>:<number>" in arrival order)
    against what was posted and what it must have: (missing, arrived more than
    once, out of post order, posted by nobody). Post order is per poster
    process: two posters one after the other have no order between them (a
    poster's one-way posts may still wait in its socket when it ends)."""
    got = collections.Counter(senders)
    twice = sum(c - 1 for c in got.values() if c > 1)
    unknown = sum(1 for s in got if s not in posted)
    last, reordered = {}, 0
    for s in senders:
        if s not in posted:
            continue
        tag, n = s.rsplit(":", 1)
        if int(n) <= last.get(tag, 0):
            reordered += 1
        last[tag] = max(last.get(tag, 0), int(n))
    missing = sum(1 for s in must if s not in got)
    return missing, twice, reordered, unknown


# A life shorter than this is too short to judge: a server's pools grow to
# their caps under load for the first minute or so, and a count that climbs
# for 46 s may be that warm-up, not a leak. The soak stops killing the SAL
# server early enough that its last one lives this long.
SHORTEST_LIFE = 90.0
# Most clients the tracegone phase drives after the removal (each writes the
# SAL server's lines for every study of the disc) before the log must be back.
TRACEGONE_CLIENTS = 8
# The SAL server's log writer looks at its file after this many bytes of its
# own lines (1/32 of its 2 MiB): a folder removed is noticed only then.
TRACE_CHECK_BYTES = 2 * 1024 * 1024 // 32
FEWEST_SAMPLES = 20
TOO_SHORT, GROWING, STEADY = "too short to judge", "keeps growing", "steady"


def trend(samples, floor, share=0, shortest=SHORTEST_LIFE):
    """The verdict on one figure of one process, from its (seconds, value)
    samples: TOO_SHORT when it was sampled for less than `shortest` seconds
    or fewer than FEWEST_SAMPLES times, else GROWING or STEADY."""
    if len(samples) < FEWEST_SAMPLES or samples[-1][0] - samples[0][0] < shortest:
        return TOO_SHORT
    return GROWING if keeps_growing([v for _, v in samples], floor, share) else STEADY


def keeps_growing(values, floor, share=0):
    """Whether a sampled figure keeps growing over a process's life rather than
    moving with its load. The first third is its warm-up (pools growing to
    their caps, caches filling) and is left out; the rest is cut in four, and
    the figure keeps growing when each part's median is above the one before
    (a plateau, or a rise in the last part only, is not a climb) and the last
    part's median is above the first's by more than `floor` and `share` of
    the first. Medians, so that noise neither hides a leak nor makes one."""
    body = values[len(values) // 3:]
    if len(body) < 4:
        return False
    cuts = [len(body) * k // 4 for k in range(5)]
    medians = [statistics.median(body[a:b]) for a, b in zip(cuts, cuts[1:])]
    grew = medians[-1] - medians[0]
    return (all(b > a for a, b in zip(medians, medians[1:])) and grew > floor
            and grew > share * medians[0])


# ---- helpers ------------------------------------------------------------------------

def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def posted_senders(tag, count, returncode, err):
    """The senders a poster process posted: all `count`, or, when it failed,
    those before the one its error names."""
    if returncode != 0:
        m = re.search(r":(\d+) of", err)
        count = int(m.group(1)) - 1 if m else 0
    return [f"{tag}:{n}" for n in range(1, count + 1)]


def activation_excused(returncode, why):
    """Whether a client that activated while the SAL server was stopped past
    the activation deadline ended as it may: read, or refused the server
    (exit 3) with a reason. An answer that differs, a hang or any other end
    is a fault."""
    if why is None:
        return True
    return returncode == 3 and not why.startswith(("answer", "no end"))


def lateness_fault(late, limit):
    """The finding when any local delivery came later than `limit` seconds
    after its post, else None."""
    over = [x for x in late if x > limit]
    if not over:
        return None
    return (f"a local observer got a notification {max(over):.1f} s after it was posted (the limit is "
            f"{limit:.0f} s; {len(over)} of {len(late)} deliveries later than that)")


def sizes_under(folder):
    sizes = {}
    for at, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(at, f)
            try:
                sizes[os.path.relpath(path, folder)] = os.path.getsize(path)
            except OSError:
                pass
    return sizes


def emptied_files(before, after):
    """Files that held something before the disc filled and are empty or gone
    after (a file rewritten on a full disc must keep its old content)."""
    return sorted(p for p, size in before.items() if size > 0 and after.get(p, 0) == 0)


def failure_counts(folder):
    """(opens, reads, listings, looks) libZekFailReads.so failed, summed over
    the processes that kept their counts in `folder`."""
    total = [0, 0, 0, 0]
    try:
        names = os.listdir(folder)
    except OSError:
        return tuple(total)
    for name in names:
        fields = read(os.path.join(folder, name)).split()
        if len(fields) in (3, 4) and all(f.isdigit() for f in fields):
            total = [t + int(f) for t, f in zip(total, fields + ["0"])]
    return tuple(total)


def bookmark_bodies(answer):
    """(study, bookmark id, body) of every bookmark an answer opened."""
    def items(value):
        return [v for v in value if isinstance(v, dict)] if isinstance(value, list) else []
    return [(o.get("id"), b.get("id"), b.get("body", ""))
            for o in items(answer.get("openedStudies")) for b in items(o.get("bookmarks"))]


def wrong_bodies(ref, got, written):
    """What a client that read every body after others added bookmarks
    (`written`: bookmark id -> (study, body)) read wrong: an added bookmark
    with another body (or gone), a bookmark of the disc that reads otherwise
    than the reference read it."""
    want = {(sid, bid): body for sid, bid, body in bookmark_bodies(ref)}
    want.update({(sid, bid): body for bid, (sid, body) in written.items()})
    have = {(sid, bid): body for sid, bid, body in bookmark_bodies(got)}
    wrong = []
    for key in sorted(want, key=str):
        if key not in have:
            wrong.append(f"bookmark {key[1]} of study {key[0]} is gone")
        elif have[key] != want[key]:
            whose = "added" if key[1] in written else "of the disc"
            wrong.append(f"bookmark {key[1]} of study {key[0]} ({whose}) read {have[key][:60]} instead of "
                         f"{want[key][:60]}")
    return wrong


def failed_parts_masked(ref, got):
    """`got` with what its client said it could not read put back as the
    reference read it: a study row with an "error" (and that study's opened
    answer left out of both), a bookmark body "not read: ...". (ref, got)
    then differ only where the client was answered otherwise with success."""
    if not isinstance(got, dict) or not isinstance(got.get("studies"), list):
        return ref, got
    ref, got = json.loads(json.dumps(ref)), json.loads(json.dumps(got))
    rows = {r.get("id"): r for r in ref.get("studies", [])}
    failed = {r.get("id") for r in got["studies"] if isinstance(r, dict) and "error" in r}
    got["studies"] = [rows.get(r.get("id"), r) if isinstance(r, dict) and r.get("id") in failed else r
                      for r in got["studies"]]
    for answer in (ref, got):
        if isinstance(answer.get("openedStudies"), list):
            answer["openedStudies"] = [o for o in answer["openedStudies"]
                                       if not isinstance(o, dict) or o.get("id") not in failed]
    bodies = {(sid, bid): body for sid, bid, body in bookmark_bodies(ref)}
    for o in got.get("openedStudies") or []:
        for b in (o.get("bookmarks") or [] if isinstance(o, dict) else []):
            if isinstance(b, dict) and str(b.get("body", "")).startswith("not read:") and \
                    (o.get("id"), b.get("id")) in bodies:
                b["body"] = bodies[(o.get("id"), b.get("id"))]
    return ref, got


def single_difference(ref, got, study):
    """None when the answer of a client of one study (--study) holds what the
    reference read of it (the studies listed and that study opened), else the
    first difference."""
    opened = [o for o in ref.get("openedStudies", []) if o.get("id") == study]
    if not isinstance(got, dict) or got.get("studies") != ref.get("studies"):
        return "answer differs: " + first_difference(ref.get("studies"), got.get("studies") if isinstance(got, dict)
                                                     else got, "$.studies")
    if not opened or got.get("opened") != opened[0]:
        return "answer differs: " + first_difference(opened[0] if opened else None, got.get("opened"), "$.opened")
    return None


def registrations_in(text, prefix):
    """How many observers named <prefix>... a notifydata.txt holds."""
    return len(set(re.findall(re.escape(prefix) + r"\d+", text)))


def memory_fault(what, before_kib, peak_kib, budget_mib, slack_mib):
    """The finding when a server's resident memory rose above what it held
    before by more than its budget and the slack, else None."""
    limit = before_kib + (budget_mib + slack_mib) * 1024
    if peak_kib <= limit:
        return None
    return (f"{what}'s resident memory reached {peak_kib // 1024} MiB, past the {limit // 1024} MiB it may take "
            f"({before_kib // 1024} MiB before, its {budget_mib} MiB budget and {slack_mib} MiB slack)")


def leftover_verdict(program, pid, peers):
    """(text, fault) for a server that still ran 15 s after the soak's last
    client, from the processes connected to it: `peers` a list of (pid,
    program) with pid None for a peer no process of this user shows, or None
    when its connections could not be listed (fault None: not judged, `ss`
    missing or failing)."""
    head = f"{program} (process {pid}) still ran 15 s after the soak's last client"
    if peers is None:
        return f"{head}: not judged, its connections could not be listed (ss)", None
    unseen = sum(1 for p, _ in peers if p is None)
    seen = sorted({(p, name) for p, name in peers if p is not None})
    if seen:
        return (f"{head}: not judged, other programs still use it: "
                + ", ".join(f"{name or '?'} (process {p})" for p, name in seen[:3]), False)
    if unseen:
        return f"{head}: not judged, {unseen} connections to it are of processes it cannot see", False
    return head, True


def socket_peers(pid):
    """The processes at the other end of a process's local socket
    connections (a pid, or None for an end no readable process holds), or
    None when they cannot be listed."""
    try:
        mine = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                mine.add(link[8:-1])
        done = subprocess.run(["ss", "-xn"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    wanted = set()
    for line in done.stdout.splitlines()[1:]:
        cols = line.split()
        # Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
        if len(cols) >= 8 and cols[5] in mine and cols[7] not in ("0", "*"):
            wanted.add(cols[7])
    holders = {}
    for other in os.listdir("/proc"):
        if not other.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{other}/fd"):
                try:
                    link = os.readlink(f"/proc/{other}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:[") and link[8:-1] in wanted:
                    holders[link[8:-1]] = int(other)
        except OSError:
            continue
    # Its own pairs of sockets are no peers.
    return [holders.get(inode) for inode in sorted(wanted) if holders.get(inode) != pid]


def still_holding(returncode, err):
    """Whether a client started with --hold still holds its session: it said
    it holds it, has not ended, and has not gone on to activate again."""
    return returncode is None and "holding the session" in err and "activating again" not in err


def peer_closed(s):
    """Whether the other end of a connected socket has closed it (or reset
    it), whatever it sent before."""
    import select
    p = select.poll()
    p.register(s, select.POLLRDHUP)
    return any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, ev in p.poll(0))


def process_name(pid):
    try:
        return os.path.basename(os.path.realpath(f"/proc/{pid}/exe"))
    except OSError:
        return None


def signal_process(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def senders_of(path):
    """The senders an observer's file lists, in arrival order."""
    return [l.split("|", 1)[1] if "|" in l else l for l in read(path).splitlines() if l]


# The SAL server's authentication, as a peer of the same user reaches it by
# hand: the transport's frames (a 32-bit length, then kind, call id,
# causality), its class object's CreateInstance and GetSecureTicket.
SAL_SERVER_CLSID = "245a886d-e775-4b78-9f3e-54905dd1943b"
SAL_AUTHENTICATION_IID = "bcb6ea1b-72f4-4c20-88cf-09316305ff12"
CLASS_FACTORY_IID = "00000001-0000-0000-c000-000000000046"
RPC_E_SERVERCALL_RETRYLATER = 0x8001010A
# The server's whole cap on tickets held (kMaxOutstandingTickets).
TICKETS_OF_ALL = 4096
# How long the budget phase's keeper holds its session: well past the time
# 530 peers take to connect and send on a loaded machine (about 10 s at a load
# of 25) and a new client's read; it is ended once that client has.
BUDGET_KEEPER_SECONDS = 90


def wire_guid(text):
    return uuid.UUID(text).bytes_le


class TicketPeer:
    """Takes tickets and gives none back."""

    def __init__(self, path, timeout=None):
        self.timeout = timeout = TICKET_PEER_SECONDS if timeout is None else timeout
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.call = 0
        try:
            self.talk(lambda: self.s.connect(path))
            self.auth = self.activate()
        except Fault:
            self.s.close()
            raise

    def talk(self, step):
        """One step of the peer's talk with the server: a server that does
        not answer in time, or whose connection fails, is the phase's
        finding, said as such."""
        try:
            return step()
        except TimeoutError:
            raise Fault(f"the SAL server did not answer a ticket peer within {self.timeout:g} s (it hangs)")
        except OSError as e:
            raise Fault(f"a ticket peer's connection to the SAL server failed: {e}")
        except (struct.error, IndexError):
            raise Fault("the SAL server answered a ticket peer with an answer cut short")

    def close(self):
        self.s.close()

    def exact(self, n):
        got = b""
        while len(got) < n:
            part = self.s.recv(n - len(got))
            if not part:
                raise Fault("the SAL server closed a ticket peer's connection")
            got += part
        return got

    def ask(self, kind, body):
        self.call += 1
        frame = struct.pack("<BIQ", kind, self.call, 0x7E000000 + self.call) + body
        self.talk(lambda: self.s.sendall(struct.pack("<I", len(frame)) + frame))
        while True:
            reply = self.talk(lambda: self.exact(struct.unpack("<I", self.exact(4))[0]))
            if len(reply) < 13:
                raise Fault("the SAL server answered a ticket peer with a frame cut short")
            if reply[0] == 2 and struct.unpack_from("<I", reply, 1)[0] == self.call:
                return reply[13:]

    def activate(self):
        return self.talk(self.activate_steps)

    def activate_steps(self):
        r = self.ask(5, wire_guid(SAL_SERVER_CLSID) + wire_guid(CLASS_FACTORY_IID))
        hr, tag, factory = struct.unpack_from("<IBQ", r)
        if hr != 0 or tag != 1:
            raise Fault(f"a ticket peer got no class object of the SAL server (0x{hr:08x})")
        r = self.ask(1, struct.pack("<Q", factory) + wire_guid(CLASS_FACTORY_IID) + struct.pack("<HB", 3, 0)
                     + wire_guid(SAL_AUTHENTICATION_IID))
        hr, = struct.unpack_from("<I", r)
        if hr != 0 or r[4] != 0 or r[5] != 1:
            raise Fault(f"a ticket peer could not make the SAL server (0x{hr:08x})")
        return struct.unpack_from("<Q", r, 6)[0]

    def take_all(self):
        """Tickets taken until refused: how many, and the refusal."""
        for n in range(TICKETS_OF_ALL + 1):
            hr, = self.talk(lambda: struct.unpack_from("<I", self.ask(1, struct.pack("<Q", self.auth)
                                                                      + wire_guid(SAL_AUTHENTICATION_IID)
                                                                      + struct.pack("<H", 3))))
            if hr != 0:
                return n, hr
        return TICKETS_OF_ALL + 1, 0


# How long a ticket peer waits for each answer of the SAL server.
TICKET_PEER_SECONDS = 30

# The longest a launch let run to its end may take: a launcher that runs on
# is hung.
LAUNCH_LONGEST = 300

# The longest the disc store and the language files wait before a read that
# failed slowly (a drive retrying a bad sector) is made again.
STORE_LONGEST_BACK_OFF = 30

PHASES = ("salstop", "slowread", "bridgestop", "bridgekill", "bridgelate", "bigpost", "failread", "flakydisc",
          "ownsession", "bigbody", "bookmarks", "budget", "tickets", "tracegone", "launch", "fulldisc", "notifystop")


def phase_budget(a):
    """About how many seconds the chosen phases take: the mixed run gets the
    rest of the run's seconds."""
    cost = {"salstop": a.sal_stop + 35, "slowread": 30 + a.slow_posts * 0.08,
            "bridgestop": a.bridge_stop + 45, "fulldisc": 70,
            "bridgekill": getattr(a, "bridge_down", 3) + 30,
            "bridgelate": getattr(a, "bridge_stalls", 3) * 4 + 35, "bigpost": 45,
            "failread": getattr(a, "fail_seconds", 40) + 60, "flakydisc": getattr(a, "flaky_seconds", 30) + STORE_LONGEST_BACK_OFF + 65,
            "ownsession": 50, "bigbody": 40, "bookmarks": 30, "budget": 30,
            "tickets": 30, "tracegone": 40, "launch": getattr(a, "launch_seconds", 30) + 30, "notifystop": 45}
    return sum(cost[p] for p in a.phase_list)


def mixed_seconds(total, phases):
    """The mixed run's seconds: what the phases leave of the run's, and three
    tenths of the run, but never less than three times the span a server's
    memory, threads and descriptors are judged over (the servers are killed
    and started again during the first part): a shorter mixed run could judge
    no trend, and every run would end "not judged"."""
    return max(int(3 * SHORTEST_LIFE), int(total - phases), int(total * 0.3))


def parse_phases(text):
    if text in ("", "none"):
        return []
    names = [n.strip() for n in text.split(",") if n.strip()]
    for n in names:
        if n not in PHASES:
            raise ValueError(f"unknown phase {n} (the phases: {', '.join(PHASES)})")
    return names


def sal_log_lines(traces):
    """Lines in the SAL server's log (Kalvorn<user>.log; not its backups):
    None when there is none."""
    try:
        names = [n for n in os.listdir(traces) if n.startswith("Kalvorn") and n.endswith(".log")]
    except OSError:
        return None
    return sum(count_lines(os.path.join(traces, n)) for n in names) if names else None


def traces_resumed(full, freed):
    """None when the SAL server's log holds more lines after the room came
    back than while the disc was full, else why not."""
    if freed is None:
        return "its log is still missing"
    if (full or 0) >= freed:
        return f"its log kept {freed} lines (it held {full or 0} while full)"
    return None


def sal_log_bytes(traces):
    """Bytes in the SAL server's log (as sal_log_lines counts its lines)."""
    try:
        names = [n for n in os.listdir(traces) if n.startswith("Kalvorn") and n.endswith(".log")]
        return sum(os.path.getsize(os.path.join(traces, n)) for n in names)
    except OSError:
        return 0


def tracegone_clients(logged):
    """Clients the tracegone phase drives after the removal: enough, at
    `logged` bytes of lines a client at most (what the server's start and
    one client wrote), for twice the writer's check, and a few more."""
    return max(TRACEGONE_CLIENTS, math.ceil(2 * TRACE_CHECK_BYTES / max(logged, 1)) + 2)


def count_lines(path):
    return read(path).count("\n")


def read_line(stream, seconds):
    import select
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().decode(errors="replace").strip() if ready else ""


def normalised(text):
    """A client's answer without what differs from run to run (the server's
    process number), and that number."""
    data = json.loads(text)
    server = data.get("server") if isinstance(data, dict) else None
    # Only a number is taken away: anything else stays, and differs.
    pid = server.pop("processId") if isinstance(server, dict) and type(server.get("processId")) is int else None
    return data, pid


def first_difference(want, got, path="$"):
    if type(want) is not type(got):
        return f"{path}: {type(got).__name__} instead of {type(want).__name__}"
    if isinstance(want, dict):
        for k in sorted(set(want) | set(got)):
            if k not in got:
                return f"{path}.{k} missing"
            if k not in want:
                return f"{path}.{k} unexpected"
            if want[k] != got[k]:
                return first_difference(want[k], got[k], f"{path}.{k}")
    if isinstance(want, list):
        if len(want) != len(got):
            return f"{path}: {len(got)} items instead of {len(want)}"
        for i, (w, g) in enumerate(zip(want, got)):
            if w != g:
                return first_difference(w, g, f"{path}[{i}]")
    return f"{path}: {json.dumps(got)[:80]} instead of {json.dumps(want)[:80]}"


def reason_text(stderr):
    """The last line of a client's stderr, without what changes from run to
    run (process numbers, paths of this run)."""
    lines = [l for l in stderr.strip().splitlines() if l.strip()]
    text = lines[-1] if lines else "(nothing on stderr)"
    text = re.sub(r"process \d+", "process N", text)
    return re.sub(r"\d{3,}", "N", text) if "0x" not in text else text


def columns(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for n, r in enumerate(rows):
        lines.append("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                               for i, c in enumerate(r)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines


def state_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def proc_sample(pid):
    """(resident KiB, threads, open descriptors), or None once it has gone."""
    try:
        rss = threads = None
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        if rss is None or threads is None:
            return None
        return rss, threads, fds
    except OSError:
        return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds, failure):
    deadline = now() + seconds
    while now() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise Fault(failure)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bin", help="the folder of the release programs")
    p.add_argument("folder", help="the soak's own folder: new, empty, or one an earlier soak made (emptied)")
    p.add_argument("--seconds", type=int, default=180, help="how long clients are started (default 180)")
    p.add_argument("--studies", type=int, default=300, help="studies on the sample disc (default 300)")
    p.add_argument("--steady", type=int, default=3, help="client lanes left alone (default 3)")
    p.add_argument("--victims", type=int, default=2, help="client lanes killed and stopped (default 2)")
    p.add_argument("--slow", type=int, default=1, help="client lanes with a slow event sink (default 1)")
    p.add_argument("--sink-delay", type=int, default=4000,
                   help="most milliseconds a slow sink takes per event (default 4000, inside the 30 s deadline)")
    p.add_argument("--disturb-within", type=float, default=3.0,
                   help="a victim is disturbed within this many seconds of its start (default 3)")
    p.add_argument("--stop-max", type=float, default=12.0, help="longest stop of a client, seconds (default 12)")
    p.add_argument("--server-kill-every", type=float, default=40.0,
                   help="seconds between kills of the SAL server (default 40)")
    p.add_argument("--client-timeout", type=float, default=150.0,
                   help="a client still running after this many seconds is hung (default 150)")
    p.add_argument("--posters", type=int, default=2, help="poster lanes (default 2)")
    p.add_argument("--batch", type=int, default=1000,
                   help="posts per poster process (default 1000: more than a socket holds)")
    p.add_argument("--post-interval", type=int, default=10, help="milliseconds between posts (default 10)")
    p.add_argument("--notify-delay", type=float, default=0.0, help="ZekNotifyServer --delay (default 0)")
    p.add_argument("--notify-timeout", type=int, default=None,
                   help="ZekNotifyServer --timeout, seconds (default: the server's own)")
    p.add_argument("--observer-stop", type=float, default=70.0,
                   help="seconds the stopped observer stays stopped, at most 40%% of the run (default 70, "
                        "longer than a poster's 60 s send deadline)")
    p.add_argument("--sample-every", type=float, default=3.0, help="seconds between samples (default 3)")
    p.add_argument("--trend-span", type=float, default=SHORTEST_LIFE,
                   help=f"shortest life of a server whose trend is judged, seconds (default {SHORTEST_LIFE:.0f}); "
                        f"it must also have {FEWEST_SAMPLES} samples")
    p.add_argument("--phases", default=",".join(PHASES),
                   help="the phases run after the mixed run, comma-separated, or none (default all: "
                        + ", ".join(PHASES) + "); their seconds come out of the run's")
    p.add_argument("--mixed-seconds", type=int, default=None,
                   help="seconds of the mixed run (default: what the phases leave, a minute at least)")
    p.add_argument("--sal-stop", type=float, default=40.0,
                   help="salstop: seconds the SAL server is stopped, past its 30 s activation deadline (default 40)")
    p.add_argument("--slow-posts", type=int, default=800,
                   help="slowread: notifications posted to each slow observer (default 800)")
    p.add_argument("--slow-interval", type=int, default=40,
                   help="slowread: milliseconds between the steady poster's posts; its observer takes twice that "
                        "(default 40)")
    p.add_argument("--bridge-stop", type=float, default=65.0,
                   help="bridgestop: seconds the bridge is stopped, past a poster's 60 s send deadline (default 65)")
    p.add_argument("--far-observers", type=int, default=33, help="bridgestop: observers behind the bridge (default 33)")
    p.add_argument("--bridge-post-every", type=float, default=0.5,
                   help="bridgestop: seconds between posts (default 0.5)")
    p.add_argument("--hold-limit", type=float, default=7.0,
                   help="bridgestop: latest a local observer may get a notification, seconds from its poster's "
                        "start (default 7: the server's 5 s poster hold and 2 s for a poster process to start and "
                        "connect on a loaded machine)")
    p.add_argument("--bridge-down", type=float, default=3.0,
                   help="bridgekill: seconds between the bridge's kill and its new start (default 3)")
    p.add_argument("--kill-far-observers", type=int, default=4,
                   help="bridgekill: observers behind the bridge (default 4)")
    p.add_argument("--bridge-stall", type=float, default=0.8,
                   help="bridgelate: seconds the bridge is stopped each time, under a second as on a loaded "
                        "machine (default 0.8)")
    p.add_argument("--bridge-stalls", type=int, default=3, help="bridgelate: how many times (default 3)")
    p.add_argument("--big-frozen", type=int, default=32,
                   help="bigpost: observers that take one notification and never read again (default 32)")
    p.add_argument("--big-mib", type=int, default=12, help="bigpost: MiB of each post's user info (default 12)")
    p.add_argument("--big-posts", type=int, default=6, help="bigpost: large posts (default 6)")
    p.add_argument("--big-interval", type=int, default=1000,
                   help="bigpost: milliseconds between two large posts (default 1000)")
    p.add_argument("--big-slow-ms", type=int, default=2000,
                   help="bigpost: milliseconds the slow reader takes over each (default 2000)")
    p.add_argument("--notify-budget-mib", type=int, default=256,
                   help="bigpost: the notification server's budget for what it keeps, MiB (default 256, its own)")
    p.add_argument("--big-slack-mib", type=int, default=64,
                   help="bigpost: MiB the server's resident memory may rise past its budget (default 64: encodings "
                        "under way, the allocator's slack)")
    p.add_argument("--fail-rate", type=float, default=0.02,
                   help="failread: the share of opens, reads and directory reads that fail (default 0.02)")
    p.add_argument("--fail-calls", default="open,read,list",
                   help="failread: which calls of the SAL server fail, any of open, read and list (opendir, "
                        "readdir) with commas (default all three)")
    p.add_argument("--fail-rate-notify", type=float, default=0.05,
                   help="failread: the same for the global notification server, which reads its file once a start "
                        "(default 0.05)")
    p.add_argument("--fail-seconds", type=float, default=40.0,
                   help="failread: seconds they fail for (default 40)")
    p.add_argument("--fail-restart", type=float, default=0.3,
                   help="failread: seconds each start of the global notification server lives (default 0.3)")
    p.add_argument("--kept-registrations", type=int, default=5,
                   help="failread: registrations the global notification server keeps (default 5)")
    p.add_argument("--flaky-rate", type=float, default=0.01,
                   help="flakydisc: the share of the SAL server's opens, reads, listings and looks of the disc that "
                        "fail (default 0.01)")
    p.add_argument("--flaky-wait-ms", type=int, default=300,
                   help="flakydisc: milliseconds each failing call takes before it fails, as a drive retrying "
                        "(default 300)")
    p.add_argument("--flaky-seconds", type=float, default=30.0,
                   help="flakydisc: seconds the disc is flaky for (default 30)")
    p.add_argument("--own-stall", type=int, default=45,
                   help="ownsession: seconds the client's own session stalls in each call (default 45)")
    p.add_argument("--usual-allowance", type=float, default=5.0,
                   help="ownsession: seconds a client beside it may take past three times its usual (default 5)")
    p.add_argument("--body-mib", type=int, default=8,
                   help="bigbody: MiB of the bookmark body sent while the server is stopped (default 8)")
    p.add_argument("--body-stop", type=float, default=15.0,
                   help="bigbody: seconds the SAL server is stopped, past a send's 10 s deadline (default 15)")
    p.add_argument("--bookmark-bytes", type=int, default=4096,
                   help="bookmarks: bytes of each added bookmark's body (default 4096)")
    p.add_argument("--bookmark-hold", type=int, default=10,
                   help="bookmarks: seconds each adding client holds its session before it adds and after (default 10)")
    p.add_argument("--launch-seconds", type=float, default=30.0,
                   help="launch: seconds of launches, moves and deletes killed at random (default 30)")
    p.add_argument("--launch-files", type=int, default=120,
                   help="launch: files of the viewer on the medium (default 120)")
    p.add_argument("--launch-file-kib", type=int, default=512, help="launch: KiB of each (default 512)")
    p.add_argument("--full-disc-mib", type=int, default=16, help="fulldisc: size of the file system, MiB (default 16)")
    p.add_argument("--full-disc-inodes", type=int, default=4096,
                   help="fulldisc: inodes of the file system, all used up by empty files too (default 4096)")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: from the time)")
    a = p.parse_args()
    try:
        a.phase_list = parse_phases(a.phases)
    except ValueError as e:
        p.error(str(e))
    # The phases fit inside the run's seconds: the mixed run gets what they
    # leave, a minute at least.
    a.total_seconds = a.seconds
    a.seconds = a.mixed_seconds if a.mixed_seconds is not None else mixed_seconds(a.seconds, phase_budget(a))
    if a.seed is None:
        a.seed = int(time.time()) % 100000
    soak = Soak(a)
    code = 0

    # Ended from outside (a time-out, a CI job cancelled): end what it started
    # first, as after ctrl-C.
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        print(f"soak: setting up in {a.folder} (seed {a.seed})", file=sys.stderr, flush=True)
        soak.setup()
        soak.reference()
        print(f"soak: running for {a.seconds} s, then the phases {', '.join(a.phase_list) or '(none)'}",
              file=sys.stderr, flush=True)
        soak.run()
        soak.run_phases()
    except Fault as e:
        print(f"soak: {e}", file=sys.stderr)
        code = 2
    except KeyboardInterrupt:
        print("soak: interrupted; ending what it started", file=sys.stderr)
        code = 2
    except Exception:  # a fault of the soak itself: exit 2, not the system's 1
        import traceback
        traceback.print_exc()
        code = 2
    finally:
        soak.cleanup()
    if code == 0:
        text = soak.report()
        with open(os.path.join(soak.logs, "table.txt"), "w") as f:
            f.write(text)
        sys.stdout.write(text)
        code = 1 if soak.faults else 3 if soak.not_judged else 0
    return code


if __name__ == "__main__":
    sys.exit(main())
