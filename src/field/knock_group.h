// Group commit for single knocks. Knocks that arrive while another group is being written wait
// together; when that group is done, the oldest of them is woken first and writes the whole
// group in one transaction (each knock in its own savepoint) and one commit, so one sync of the
// disk serves several phones. Every knock is answered only after the commit that stored it.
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

    // Returns when `job` has been written (by this thread or another) and answered. `write` must
    // set every job's status and must not throw.
    void submit(KnockJob& job, const Writer& write);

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
