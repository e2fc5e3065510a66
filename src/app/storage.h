#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace kavro::app {

// The bytes an unprivileged process may still write on the file system that holds `path`: the
// available blocks times the fragment size, capped at the largest int64_t. Fails when the
// file-system statistics cannot be read.
Result<int64_t> FreeBytes(const std::string& path);

// Whether a measure from FreeBytes leaves at least `need` bytes. Space that cannot be measured
// counts as enough, so a file system without statistics never blocks sales.
bool EnoughSpace(const Result<int64_t>& free, int64_t need);

// EnoughSpace of the file system that holds `dir`: the engine's storage guard. Thread-safe; the
// engine calls it under its own lock.
bool StorageOK(const std::string& dir, int64_t need);

}  // namespace kavro::app
