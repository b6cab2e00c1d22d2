#pragma once
// Cancel requests for statements that outlive their request. libpq 15 can only send one with
// PQcancel, which opens a connection to the server and waits for it to close: it blocks for as
// long as the server takes, unbounded when the server hangs. It therefore runs on a thread of its
// own, started when the first request comes and ended after a few idle seconds.

#include <memory>

struct pg_cancel;

namespace brimvale::pg {

class Canceller {
public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    // Takes ownership of `cancel` (from PQgetCancel) and sends it soon. False, with `cancel`
    // freed, when too many are queued already (the server is not taking them): the caller then
    // gives up on the connection instead.
    bool request(pg_cancel* cancel);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace brimvale::pg
