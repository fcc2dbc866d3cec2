/*
 * Computes slice lengths for WaitSlices and builds a checked sleep on them. Each slice sleeps at
 * most WAIT_SLICE and then asks the check, so an abandoned sleep returns false within about one
 * slice.
 */
#include "wait_check.hpp"

#include <algorithm>

namespace zelk {

std::optional<Duration> WaitSlices::next() const {
    if (!deadline_) {
        if (check_ == nullptr) return std::nullopt;
        return WAIT_SLICE;
    }
    const Duration left = deadline_->saturating_duration_since(Instant::now());
    return check_ != nullptr ? std::min(left, WAIT_SLICE) : left;
}

bool sleep_unless_abandoned(Duration d, WaitCheck* check) {
    if (check == nullptr) {
        sleep_for(d);
        return true;
    }
    WaitSlices slices(Instant::now().checked_add(d), check);
    while (!slices.expired()) {
        sleep_for(*slices.next());
        if (slices.abandoned()) return false;
    }
    return true;
}

}  // namespace zelk
