// What the calling process knows of the CPUs it runs on.
#pragma once

namespace fulmex::common {

// Whether the process may run on more than one CPU now (its affinity mask,
// as taskset or a container sets it). Only then can a thread that waits for
// another one spin without taking the other one's time. True when the mask
// cannot be read.
bool may_run_on_several_cpus();

// One pause of a spin-wait loop: tells the CPU that this is a wait, so it
// spends less power and gives its sibling thread the core.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace fulmex::common
