#include "status_server/profile/sampler.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <errno.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vorn_system/thread/thread.h"

namespace vorn::status_server::profile {
namespace {

// The handler's view of the running sampler. Plain globals: the handler may
// read nothing that needs a lock or a constructor to have run.
constexpr size_t kMaxBlocked = 256;
std::atomic<bool> g_armed{false};    // a sampler exists (one at a time)
std::atomic<bool> g_active{false};   // the handler records
std::atomic<int> g_in_handler{0};    // handlers between entry and exit
std::atomic<size_t> g_next{0};       // next free slot
std::atomic<uint64_t> g_blocked_count{0};
std::atomic<uint64_t> g_lost_count{0};
RawSample* g_ring = nullptr;
size_t g_capacity = 0;
AddressRange g_blocked[kMaxBlocked];
size_t g_blocked_n = 0;
struct sigaction g_old_action;

bool pc_blocked(uintptr_t pc) {
  for (size_t i = 0; i < g_blocked_n; ++i) {
    if (pc >= g_blocked[i].start && pc < g_blocked[i].end) return true;
  }
  return false;
}

// The thread's id, asked of the kernel once per thread: a system call per
// sample is a good part of the handler's cost. Initial-exec TLS (this code
// is linked into the executable) is a plain read, safe in a signal handler.
uint32_t current_tid() {
  static thread_local __attribute__((tls_model("initial-exec"))) uint32_t tid = 0;
  if (tid == 0) tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

// The frames below the handler: the handler itself, the signal trampoline,
// then the interrupted code. The first recorded PC is the interrupted one.
constexpr int kHandlerFrames = 8;

// The interrupted thread's stack, leaf first, into `pcs`; returns the depth.
// The fast path is the unwinder's frame-layout cache (unw_backtrace), which
// walks from here through the signal frame; a stack in which the
// interrupted PC does not turn up falls back to a full unwind from the
// signal's context, which reads the unwind tables at every step.
uint32_t unwind_interrupted(unw_context_t* uctx, uintptr_t pc, uintptr_t* pcs) {
  void* buf[kMaxStackDepth + kHandlerFrames];
  int n = unw_backtrace(buf, static_cast<int>(kMaxStackDepth + kHandlerFrames));
  for (int i = 0; i < n && i < kHandlerFrames; ++i) {
    if (reinterpret_cast<uintptr_t>(buf[i]) != pc) continue;
    uint32_t depth = 0;
    for (int j = i; j < n && depth < kMaxStackDepth; ++j) pcs[depth++] = reinterpret_cast<uintptr_t>(buf[j]);
    return depth;
  }
  uint32_t depth = 0;
  unw_cursor_t cursor;
  // On x86-64 the unwinder's context is the signal's ucontext; the
  // signal-frame flag makes it take the first PC as is, not as a return
  // address.
  if (unw_init_local2(&cursor, uctx, UNW_INIT_SIGNAL_FRAME) == 0) {
    do {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      pcs[depth++] = static_cast<uintptr_t>(ip);
    } while (depth < kMaxStackDepth && unw_step(&cursor) > 0);
  }
  if (depth == 0) pcs[depth++] = pc;
  return depth;
}

void on_sigprof(int, siginfo_t*, void* uctx) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (g_active.load()) {
    auto* uc = static_cast<ucontext_t*>(uctx);
    auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    if (pc_blocked(pc)) {
      g_blocked_count.fetch_add(1, std::memory_order_relaxed);
    } else {
      size_t slot = g_next.fetch_add(1, std::memory_order_relaxed);
      if (slot >= g_capacity) {
        g_lost_count.fetch_add(1, std::memory_order_relaxed);
      } else {
        RawSample& s = g_ring[slot];
        s.tid = current_tid();
        s.depth = unwind_interrupted(static_cast<unw_context_t*>(uctx), pc, s.pcs);
        s.ready.store(1, std::memory_order_release);
      }
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

struct PhdrScan {
  const std::vector<std::string>* names;
  std::vector<AddressRange>* out;
};

int scan_object(dl_phdr_info* info, size_t, void* data) {
  auto* scan = static_cast<PhdrScan*>(data);
  std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  bool blocked = false;
  for (const std::string& n : *scan->names) {
    if (!path.empty() && path.find(n) != std::string_view::npos) blocked = true;
  }
  if (!blocked) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    scan->out->push_back(AddressRange{start, start + ph.p_memsz});
  }
  return 0;
}

// Lets the unwinder do its lazy set-up here, outside signal context.
void warm_up_unwinder() {
  unw_context_t ctx;
  unw_cursor_t cursor;
  if (unw_getcontext(&ctx) != 0) return;
  if (unw_init_local(&cursor, &ctx) != 0) return;
  for (int i = 0; i < 4 && unw_step(&cursor) > 0; ++i) {
  }
  void* buf[8];
  unw_backtrace(buf, 8);
}

}  // namespace

const std::vector<std::string>& default_blocklist() {
  static const std::vector<std::string>* list = new std::vector<std::string>{"libc", "libgcc", "pthread", "vdso"};
  return *list;
}

std::vector<AddressRange> blocked_ranges_now(const std::vector<std::string>& names) {
  std::vector<AddressRange> out;
  PhdrScan scan{&names, &out};
  dl_iterate_phdr(scan_object, &scan);
  return out;
}

base::Result<std::unique_ptr<CpuSampler>> CpuSampler::start(int frequency, const std::vector<std::string>& blocklist,
                                                            size_t capacity) {
  if (frequency < 1) return base::Error(base::ErrorKind::kInvalidInput, fmt::format("frequency must be at least 1, got {}", frequency));
  if (capacity == 0) return base::Error(base::ErrorKind::kInvalidInput, "sample capacity must be at least 1");
  bool expected = false;
  if (!g_armed.compare_exchange_strong(expected, true)) {
    return base::Error(base::ErrorKind::kOther, "a CPU sampler is already running in this process");
  }
  std::unique_ptr<CpuSampler> s(new CpuSampler());
  s->frequency_ = frequency;
  s->blocked_ = blocked_ranges_now(blocklist);
  if (s->blocked_.size() > kMaxBlocked) s->blocked_.resize(kMaxBlocked);
  // Anonymous pages are committed only when the handler first writes them,
  // so a large capacity costs what the profile really uses.
  s->mapped_bytes_ = capacity * sizeof(RawSample);
  void* mem = mmap(nullptr, s->mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    int err = errno;
    s->stopped_ = true;
    s->mapped_bytes_ = 0;
    g_armed.store(false);
    return base::Error::from_errno(err).context("allocate the sample ring");
  }
  s->ring_ = static_cast<RawSample*>(mem);
  s->capacity_ = capacity;
  for (const auto& [tid, name] : vorn::system::thread::Facility::thread_name_map_snapshot()) {
    s->names_at_start_.emplace_back(tid, name);
  }

  warm_up_unwinder();
  g_ring = s->ring_;
  g_capacity = capacity;
  g_next.store(0);
  g_blocked_count.store(0);
  g_lost_count.store(0);
  g_blocked_n = s->blocked_.size();
  for (size_t i = 0; i < g_blocked_n; ++i) g_blocked[i] = s->blocked_[i];
  g_active.store(true);

  struct sigaction action {};
  action.sa_sigaction = on_sigprof;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, &g_old_action) != 0) {
    int err = errno;
    g_active.store(false);
    s->stopped_ = true;
    return base::Error::from_errno(err).context("install the SIGPROF handler");
  }
  // setitimer refuses tv_usec of 1,000,000 or more, so a period of whole
  // seconds (frequency 1) goes in as tv_sec.
  long period_us = 1000000L / frequency;
  itimerval timer{};
  timer.it_interval.tv_sec = period_us / 1000000L;
  timer.it_interval.tv_usec = period_us % 1000000L;
  timer.it_value = timer.it_interval;
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    int err = errno;
    s->stop();
    return base::Error::from_errno(err).context("start the profiling timer");
  }
  return s;
}

void CpuSampler::stop() {
  if (stopped_) return;
  stopped_ = true;
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  g_active.store(false);
  // A handler that entered before the flag went down may still be writing;
  // its slot must not be read as torn nor its ring unmapped under it. Each
  // handler is short (one bounded unwind), so this wait is brief.
  for (int spins = 0; g_in_handler.load() != 0 && spins < 1000000; ++spins) sched_yield();
  struct sigaction back = g_old_action;
  if (!(back.sa_flags & SA_SIGINFO) && back.sa_handler == SIG_DFL) back.sa_handler = SIG_IGN;
  sigaction(SIGPROF, &back, nullptr);
}

CpuSampler::~CpuSampler() {
  stop();
  if (ring_ != nullptr) {
    if (g_ring == ring_) {
      g_ring = nullptr;
      g_capacity = 0;
    }
    munmap(ring_, mapped_bytes_);
  }
  g_armed.store(false);
}

size_t CpuSampler::committed() const {
  size_t n = g_ring == ring_ ? g_next.load(std::memory_order_acquire) : 0;
  return n < capacity_ ? n : capacity_;
}

uint64_t CpuSampler::blocked_count() const { return g_blocked_count.load(); }
uint64_t CpuSampler::lost_count() const { return g_lost_count.load(); }

}  // namespace vorn::status_server::profile
