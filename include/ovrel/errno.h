/*
 * Extends the next errno.h on the include path with codes 512 to 531, which still fit ERR_PTR's
 * 4095 limit.
 */
#pragma once
#include_next <ovrel/errno.h>
// Kernel-internal error numbers, never seen by user programs.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER 517
#define EOPENSTALE 518
#define ENOPARAM 519
// The value 520 is skipped here, so the numbers are not contiguous.
#define EBADHANDLE 521
#define ENOTSYNC 522
#define EBADCOOKIE 523
#define ENOTSUPP 524
#define ETOOSMALL 525
#define ESERVERFAULT 526
#define EBADTYPE 527
#define EJUKEBOX 528
#define EIOCBQUEUED 529
#define ERECALLCONFLICT 530
#define ENOGRACE 531
