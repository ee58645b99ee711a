#include "cvc/queued_flock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvc {

class QueuedFlock {
  public:
    enum class Owner { claimed, suspended, given_up };

    QueuedFlock(const struct stat &st, int operation, int fd)
        : dev(st.st_dev), ino(st.st_ino), operation(operation), pid(getpid()), fd(fd) {
        sem_init(&wake, 0, 0);
    }
    ~QueuedFlock() { sem_destroy(&wake); }
    QueuedFlock(const QueuedFlock &) = delete;
    QueuedFlock &operator=(const QueuedFlock &) = delete;

    const dev_t dev;
    const ino_t ino;
    const int operation;
    const pid_t pid;
    // Under the registry's lock from here on.
    int fd;         // its open file, until handed over or let go of (-1 then)
    Owner owner = Owner::claimed;
    bool done = false; // the kernel answered
    int error = 0;     // what it answered, 0 for the lock
    sem_t wake;        // posted once done
};

namespace {

using Queued = std::shared_ptr<QueuedFlock>;

// Every wait of this process that holds an open file. Never destroyed: helpers may still run
// while the process exits.
struct Registry {
    std::mutex mu;
    std::vector<Queued> waits;

    void erase(const QueuedFlock *q) {
        waits.erase(std::remove_if(waits.begin(), waits.end(),
                                   [q](const Queued &w) { return w.get() == q; }),
                    waits.end());
    }
};
Registry &registry = *new Registry;

// Lets go of what `q` was granted (its open file may be shared with a caller's descriptor, so
// closing it alone would not), and forgets it. Under the registry's lock.
void let_go(QueuedFlock &q) {
    if (q.fd >= 0) {
        if (q.done && q.error == 0)
            ::flock(q.fd, LOCK_UN);
        ::close(q.fd);
        q.fd = -1;
    }
    registry.erase(&q);
}

// Held across a fork, so that no open file is half-way between a helper and its caller. The
// child has none of the helpers: it closes their files without letting go of anything (the
// parent's helpers still hold them), and forgets them.
void before_fork() { registry.mu.lock(); }
void after_fork_in_parent() { registry.mu.unlock(); }
void after_fork_in_child() {
    for (const Queued &q : registry.waits)
        if (q->fd >= 0) {
            ::close(q->fd);
            q->fd = -1;
        }
    registry.waits.clear();
    registry.mu.unlock();
}
const bool fork_handled = pthread_atfork(before_fork, after_fork_in_parent,
                                         after_fork_in_child) == 0;

// An open file of the caller's lock file that shares nothing with the caller's descriptor,
// so that a lock it is granted is let go of with it, whatever the caller holds (and a
// descriptor a forked child inherited from the caller holds none of it). A duplicate where
// /proc cannot reopen it.
int reopen(int fd, const struct stat &st) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int flags = ::fcntl(fd, F_GETFL);
    int own = flags < 0 ? -1 : ::open(path, (flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        struct stat got;
        if (::fstat(own, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
            ::close(own);
            own = -1;
        }
    }
    return own >= 0 ? own : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void *helper(void *arg) {
    Queued q(std::move(*static_cast<Queued *>(arg)));
    delete static_cast<Queued *>(arg);
    const int fd = q->fd; // set before the thread started; only this thread changes it now
    int r;
    do
        r = ::flock(fd, q->operation);
    while (r != 0 && errno == EINTR);
    const int error = r == 0 ? 0 : errno;
    {
        std::lock_guard<std::mutex> lk(registry.mu);
        q->done = true;
        q->error = error;
        if (error != 0 || q->owner != QueuedFlock::Owner::claimed)
            let_go(*q);
    }
    sem_post(&q->wake);
    return nullptr;
}

// Runs the helper of `q` with every signal blocked, so that signals go to the threads that
// handle them. False where no thread can be started.
bool start_helper(const Queued &q) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    auto *arg = new Queued(q);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, helper, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        delete arg;
    return rc == 0;
}

} // namespace

std::shared_ptr<QueuedFlock> queue_flock(int fd, int operation, int &error) {
    (void)fork_handled;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return nullptr;
    }
    const pid_t pid = getpid();
    {
        std::lock_guard<std::mutex> lk(registry.mu);
        for (const Queued &q : registry.waits)
            if (q->owner == QueuedFlock::Owner::given_up && !q->done && q->pid == pid &&
                q->dev == st.st_dev && q->ino == st.st_ino && q->operation == operation) {
                q->owner = QueuedFlock::Owner::claimed;
                return q;
            }
    }
    const int own = reopen(fd, st);
    if (own < 0) {
        error = errno;
        return nullptr;
    }
    Queued q = std::make_shared<QueuedFlock>(st, operation, own);
    {
        std::lock_guard<std::mutex> lk(registry.mu);
        registry.waits.push_back(q);
    }
    if (!start_helper(q)) {
        std::lock_guard<std::mutex> lk(registry.mu);
        let_go(*q);
        error = 0;
        return nullptr;
    }
    return q;
}

void await_flock(QueuedFlock &wait, int ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal that reaches this thread ends the wait early (EINTR), so its handler runs now.
    sem_clockwait(&wait.wake, CLOCK_MONOTONIC, &deadline);
}

FlockOutcome settle_flock(QueuedFlock &wait, int fd, int &error) {
    std::lock_guard<std::mutex> lk(registry.mu);
    if (wait.done && wait.pid == getpid()) {
        if (wait.error != 0) {
            error = wait.error;
            return FlockOutcome::failed;
        }
        if (wait.fd >= 0 && wait.owner == QueuedFlock::Owner::claimed) {
            if (::dup3(wait.fd, fd, O_CLOEXEC) < 0) {
                error = errno;
                let_go(wait);
                return FlockOutcome::failed;
            }
            ::close(wait.fd);
            wait.fd = -1;
            registry.erase(&wait);
            return FlockOutcome::granted;
        }
    }
    wait.owner = QueuedFlock::Owner::suspended;
    return FlockOutcome::pending;
}

bool reclaim_flock(QueuedFlock &wait) {
    std::lock_guard<std::mutex> lk(registry.mu);
    if (wait.done || wait.fd < 0 || wait.pid != getpid() ||
        wait.owner != QueuedFlock::Owner::suspended)
        return false;
    wait.owner = QueuedFlock::Owner::claimed;
    return true;
}

void give_up_flock(QueuedFlock &wait) {
    std::lock_guard<std::mutex> lk(registry.mu);
    if (wait.fd < 0 || wait.pid != getpid())
        return;
    if (wait.done)
        let_go(wait);
    else
        wait.owner = QueuedFlock::Owner::given_up;
}

} // namespace cvc
