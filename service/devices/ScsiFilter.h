#pragma once

class ScsiTaskLink;

// Sees every request of a pass-through device before and after it reaches the device.
class ScsiFilter {
public:
    virtual ~ScsiFilter() = default;
    // False when the filter completed the request itself: it must not reach the device.
    virtual bool beforeDispatch(ScsiTaskLink& task) = 0;
    // Called after a pass-through call that succeeded; the result is not used.
    virtual bool afterDispatch(ScsiTaskLink& task, bool succeeded) = 0;
};
