// Waits for a file's flock that block in the kernel from a helper thread of their own, so that
// the caller stays free to do other work meanwhile (handle signals) and can give a wait up.
// A helper needs no interpreter and holds nothing for a caller that is not waiting: the moment
// the kernel grants it the lock, it lets go of it unless a caller waits for it. A wait given
// up on stays queued, once per lock file and kind, for the next wait of that file and kind to
// take up; a forked child has none of the helpers and closes what they hold.
#pragma once

#include <memory>

namespace cvc {

class QueuedFlock;

// A wait for the flock `operation` (LOCK_SH or LOCK_EX) on the file open at `fd`, claimed for
// the caller: one given up on earlier for the same file and kind, or a new one on an open file
// of its own (the caller's reopened, so that what it is granted is nobody else's). nullptr
// where none can be made, with `error` the errno (0: no thread could be started).
std::shared_ptr<QueuedFlock> queue_flock(int fd, int operation, int &error);

// Blocks until the kernel has answered the wait, a signal reaches this thread, or `ms`
// milliseconds have passed. Never touches the wait's state: `settle_flock` reads it.
void await_flock(QueuedFlock &wait, int ms);

enum class FlockOutcome { granted, failed, pending };

// What the wait came to. granted: `fd` is now the open file that holds the lock; failed:
// `error` is the kernel's answer; pending: no caller waits for it until `reclaim_flock`, and
// a lock the kernel grants meanwhile is let go of at once. Nothing can happen in between.
FlockOutcome settle_flock(QueuedFlock &wait, int fd, int &error);

// Claims a pending wait again: false where it ended meanwhile (a grant let go of, an error)
// or belongs to the parent of this forked process; the caller queues anew.
bool reclaim_flock(QueuedFlock &wait);

// Leaves a pending wait to the next wait of its lock file and kind.
void give_up_flock(QueuedFlock &wait);

} // namespace cvc
