// Group commit for single knocks. Knocks that arrive while another group is being written wait
// together; when that group is done, the oldest of them is woken first and writes the whole
// group in one transaction (each knock in its own savepoint) and one commit, so one sync of the
// disk serves several phones. The writer of a group then waits for the disk while the next group
// is written, and every knock is answered only once the commit that stored it is on disk.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "field/neighbours.h"

namespace canvass::field {

struct KnockJob {
    Json rec;
    std::optional<std::string> install;
    // The answer: 200 stored (or stale), 400 refused, 500 not stored.
    int status = 0;
    std::string error;
};

class KnockQueue {
public:
    using Writer = std::function<void(std::vector<KnockJob*>&)>;

    // Returns when `job` has been written (by this thread or another) and answered. The thread
    // called to write a group runs its own `write` on it (one group at a time, in the order the
    // groups formed), lets the next group's writer begin, and then runs its own `settle` on the
    // group (what the group still needs before it is answered: the wait for the disk), so the
    // two may share the caller's state. `write` must set every job's status; `settle` changes
    // the status of the jobs it fails. Neither should throw: a job either leaves as 400 keeps
    // that answer, every other becomes 500 "not stored".
    void submit(KnockJob& job, const Writer& write, const Writer& settle = {});

    // Knocks waiting for the writer, and whether a group is being written (for tests).
    std::size_t waiting() const;
    bool writing() const;

private:
    // A knock's thread while it waits: woken alone, either answered or called to write the
    // next group, so that the end of a group never wakes every waiting thread at once.
    struct Waiter;
    static void wake(Waiter& w, int state);

    mutable std::mutex mutex_;
    std::vector<Waiter*> waiting_;
    bool writing_ = false;  // a group is being written, or its writer has been called
};

}  // namespace canvass::field
