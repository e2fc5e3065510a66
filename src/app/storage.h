#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace kavro::app {

// Opening a coin window needs at least this much free space where the ledger lives.
inline constexpr int64_t kMinFreeBytes = 262144;

// The bytes an unprivileged process may still write on the file system that holds `path`: the
// available blocks times the fragment size, capped at the largest int64_t. Fails when the
// file-system statistics cannot be read.
Result<int64_t> FreeBytes(const std::string& path);

// Whether a measure from FreeBytes leaves room for a coin window: at least kMinFreeBytes free.
// Space that cannot be measured counts as enough, so a file system without statistics never
// blocks sales.
bool EnoughSpace(const Result<int64_t>& free);

// EnoughSpace of the file system that holds `dir`. Thread-safe; the engine calls it under its
// own lock.
bool StorageOK(const std::string& dir);

}  // namespace kavro::app
