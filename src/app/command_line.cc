/*
 * Builds the process's real start-up dependencies and dispatches on the command-line arguments.
 * The environment file is loaded first. Then "version" or "-version" prints the version, "enroll"
 * runs enrollment with its own exit status, and anything else starts the daemon, whose failure
 * becomes exit status 1.
 */
#include "app/command_line.h"

#include <cstdio>

#include "app/run.h"
#include "core/version.h"

namespace kavro::app {
namespace {

// The flush sends each message out at once, ahead of any later exit.
void WriteTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

Startup ProcessStartup() {
  return Startup{
      .env = ProcessEnv(),
      .load_env_file = LoadEnvFile,
      .run_daemon = Run,
      .enroll = EnrollWithCloud,
      .out = [](std::string_view text) { WriteTo(stdout, text); },
      .err = [](std::string_view text) { WriteTo(stderr, text); },
  };
}

int Dispatch(const std::vector<std::string>& args, const Startup& startup) {
  // First of all, so the file's values reach every mode.
  if (std::string path = startup.env("KAVRO_ENV_FILE"); !path.empty()) {
    if (Status loaded = startup.load_env_file(path); !loaded) {
      startup.err("kavrod: env file: " + loaded.error().text() + "\n");
    }
  }
  // Only the first argument is checked, and only these two exact spellings; anything after it is
  // ignored.
  if (!args.empty() && (args[0] == "version" || args[0] == "-version")) {
    startup.out(std::string(kVersion) + "\n");
    return 0;
  }
  // Whatever its options, "enroll" never falls through to a second daemon on the live data
  // directory.
  if (!args.empty() && args[0] == "enroll") {
    return EnrollCommand({args.begin() + 1, args.end()}, startup.env, startup.enroll, startup.out,
                         startup.err);
  }
  if (Status run = startup.run_daemon(); !run) {
    startup.err("kavrod: " + run.error().text() + "\n");
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  // The program name is skipped only when argc is positive; with argc zero the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Dispatch(args, ProcessStartup());
}

}  // namespace kavro::app
