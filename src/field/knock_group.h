// Group commit for single knocks. Knocks wait in a queue whose writer thread writes them in
// groups: everything that came while the group before was being written, in one transaction (each
// knock in its own savepoint) and one commit, so one sync of the disk serves several phones. The
// writer hands each written group to the thread of its oldest knock, which waits for the disk and
// answers the group while the writer goes on with the next one. Every knock is answered only
// once the commit that stored it is on disk.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "field/neighbours.h"

namespace canvass::field {

struct KnockJob {
    Json rec;
    std::optional<std::string> install;
    // The answer: 200 stored (or stale), 400 refused, 500 not stored.
    int status = 0;
    std::string error;
    // Set by the writer: the number of the commit that stored it (0 for none), for the settle.
    std::uint64_t commit = 0;
};

class KnockQueue {
public:
    using Writer = std::function<void(std::vector<KnockJob*>&)>;

    // `write` stores a group: on the queue's own thread, one group at a time, in the order the
    // groups formed; it must set every job's status. `settle` (when given) finishes what a
    // written group still needs before it is answered (the wait for the disk): it runs on the
    // thread of the group's oldest knock while the next group is written. When either throws,
    // every job of the group but those answered 400 is answered 500 "not stored".
    explicit KnockQueue(Writer write, Writer settle = {});
    ~KnockQueue();  // writes what is still queued, then ends the writer thread
    KnockQueue(const KnockQueue&) = delete;
    KnockQueue& operator=(const KnockQueue&) = delete;

    // Returns when `job` has been written and answered. The writer thread starts with the first
    // knock.
    void submit(KnockJob& job);

    // Knocks waiting for the writer, and whether a group is being written (for tests).
    std::size_t waiting() const;
    bool writing() const;

private:
    // A knock's thread while it waits: woken alone, either answered or handed its group to
    // settle and answer.
    struct Waiter;
    static void wake(Waiter& w, int state);
    void run();
    void settle_and_answer(Waiter& settler);

    const Writer write_, settle_;
    mutable std::mutex mutex_;
    std::condition_variable work_;  // the writer waits here for knocks
    std::vector<Waiter*> waiting_;
    bool writing_ = false;      // a group is being written
    bool writer_idle_ = false;  // the writer waits on work_
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace canvass::field
