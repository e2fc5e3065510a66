#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/enroll.h"
#include "core/result.h"
#include "core/settings.h"

namespace kavro::app {

// Everything the start-up dispatch reaches outside itself, so that tests can give fakes.
struct Startup {
  EnvLookup env;
  std::function<Status(const std::string& path)> load_env_file;
  std::function<Status()> run_daemon;
  EnrollFn enroll;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The process environment, LoadEnvFile, Run, EnrollWithCloud, standard output and standard
// error.
Startup ProcessStartup();

// Loads the environment file named by KAVRO_ENV_FILE (a failure is reported and start-up goes
// on), then picks the mode from `args`, the arguments after the program name, runs it and returns
// the process exit status. Call from the main thread before any other thread exists: loading the
// environment file changes the process environment.
int Dispatch(const std::vector<std::string>& args, const Startup& startup);

// Dispatch over the real process.
int Main(int argc, char** argv);

}  // namespace kavro::app
