#pragma once
#include <string>

// Replaces `path` with `data` so that readers see the old file or the new one, never a torn
// one: a temporary file beside it is written, synced, given `mode` and renamed over it.
// Returns 0 or the errno of the step that failed; `error` then names that step.
int writeFileAtomically(const std::string& path, const std::string& data, unsigned mode, std::string& error);
