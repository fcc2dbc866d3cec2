#pragma once
// Long waits that their caller can break into. A wait given a WaitCheck runs
// in slices of at most WAIT_SLICE and asks the check between two slices
// whether to go on; when the check says no, the wait ends with the error
// Error::abandoned_wait() and leaves things as a time-out at that moment
// would. Without a check a wait runs to its end in one piece.

#include <optional>

#include "time.hpp"

namespace zelk {

// Short enough that an interrupt feels immediate, long enough that asking
// costs nothing worth measuring.
inline constexpr Duration WAIT_SLICE = Duration::from_millis(50);

class WaitCheck {
public:
    // Asked between two slices of a wait: false abandons it.
    virtual bool keep_waiting() = 0;

protected:
    ~WaitCheck() = default;
};

// The slices of one wait that ends at `deadline` (none: it has no end).
class WaitSlices {
public:
    WaitSlices(std::optional<Instant> deadline, WaitCheck* check) : deadline_(deadline), check_(check) {}

    // How long the next slice may wait: the time left, cut to WAIT_SLICE when
    // a check listens; none: without limit (no deadline and no check).
    std::optional<Duration> next() const;
    // The deadline has passed; never, without one.
    bool expired() const { return deadline_ && Instant::now() >= *deadline_; }
    // After a slice that ended with nothing: time is left and the check says
    // to stop.
    bool abandoned() const { return check_ != nullptr && !expired() && !check_->keep_waiting(); }

private:
    std::optional<Instant> deadline_;
    WaitCheck* check_;
};

// Sleeps `d`, however long; in slices when `check` listens. False when the
// check abandoned the sleep.
bool sleep_unless_abandoned(Duration d, WaitCheck* check);

}  // namespace zelk
