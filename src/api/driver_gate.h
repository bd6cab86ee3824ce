// The gate between the driver's lifecycle calls and every other export.
//
// Initialisation and shutdown replace or free what the other exports use
// (the object root, the driver variables, the call thread's buffer), so they
// run alone: each waits until the exports in progress have left, and exports
// that arrive meanwhile wait until it is done and then see its result (a
// driver that is down answers "not initialised"). Initialisation and
// shutdown are serialised against each other.
//
// A callback runs on the call thread, which initialisation and shutdown stop
// and wait for. An export or lifecycle call made from a callback therefore
// never waits for a change that is stopping the call thread: it gives up at
// once instead (see ApiUse and DriverChange).
#pragma once

// Held by an export for its whole run. Re-entrant on one thread.
class ApiUse {
public:
    ApiUse();
    ~ApiUse();
    ApiUse(const ApiUse &) = delete;
    ApiUse &operator=(const ApiUse &) = delete;
    // False when the export must not go on: it was called from a callback
    // while an initialisation or shutdown stops the call thread.
    explicit operator bool() const { return entered_; }

private:
    bool entered_;
};

// Held by CanInitDriver, CanExInitDriver and CanDownDriver for their whole
// run: no other lifecycle call and no export runs meanwhile.
class DriverChange {
public:
    DriverChange();
    ~DriverChange();
    DriverChange(const DriverChange &) = delete;
    DriverChange &operator=(const DriverChange &) = delete;
    // False when called from a callback while another thread's
    // initialisation or shutdown is stopping the call thread: nothing done.
    explicit operator bool() const { return entered_; }

private:
    bool entered_;
};
