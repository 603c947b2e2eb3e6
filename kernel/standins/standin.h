#pragma once
// Interim services of subsystems that do not exist yet, one file per owning
// subsystem. Every definition is weak (STANDIN), so a subsystem's real
// definitions win at link time and its file is deleted when it lands; the
// build lists which stand-ins are still linked (build/standins.txt).
#include <ovrel/kernel.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/slab.h>
#include <ovrel/mm.h>
#include <ovrel/mmzone.h>
#include <ovrel/memblock.h>
#include <ovrel/percpu.h>
#include <ovrel/rcupdate.h>
#include <ovrel/random.h>
#include <ovrel/jiffies.h>
#include <ovrel/semaphore.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>
#include <ovrel/wait.h>
#include <ovrel/fs.h>
#include <ovrel/binfmts.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/sched.h>
#include <ovrel/sched/clock.h>
#include <ovrel/sched/task.h>
#include <ovrel/bug.h>
#include <ovrel/delay.h>
#include <ovrel/async.h>
#include <ovrel/stat.h>
#include <ovrel/blkdev.h>
#include <ovrel/device.h>
#include <ovrel/time.h>
#include <asm/neon.h>
#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <asm/setup.h>
#include <asm/cpufeature.h>
#include <ovrel/cpumask.h>
#include <ovrel/init.h>
#include <ovrel/stop_machine.h>
#include <ovrel/console.h>
#include <ovrel/extable.h>
#include <ovrel/preempt.h>
#include <ovrel/sched/signal.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/traps.h>
#include <asm/sdei.h>
#include <asm/fpsimd.h>
#include <ovrel/cpu_pm.h>
#include <ovrel/mm.h>
#include <asm/pgtable.h>
#include <ovrel/sysfs.h>
#include <ovrel/wait.h>
#include <ovrel/efi.h>
#include <ovrel/kexec.h>
#include <ovrel/workqueue.h>
#include <ovrel/completion.h>
#include <ovrel/timer.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>
#include "../../mm/internal.h"

#define STANDIN __attribute__((weak))
