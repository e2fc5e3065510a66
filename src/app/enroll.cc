/*
 * Runs the enroll command: it parses dash options into an EnrollRequest through a table of member
 * pointers, checks that the cloud and claim are set, calls the injected enroll function once and
 * maps the outcome to an exit status. The options are filled in place over defaults taken from the
 * settings, so each option written on the command line replaces the default. EnrollWithCloud is
 * the real enroll function, doing the work over a libcurl client.
 */
#include "app/enroll.h"

#include <memory>
#include <optional>

#include "app/curl_http_client.h"
#include "setup/enroll.h"

namespace kavro::app {
namespace {

constexpr std::string_view kUsage = "usage: kavrod enroll --cloud https://… --claim <token>\n";
constexpr int kEnrolled = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// Each entry binds an option name to the EnrollRequest member it fills, so parsing, lookup and the
// help list all come from kOptions.
struct Option {
  std::string_view name;
  std::string EnrollRequest::*field;
  std::string_view help;
};

constexpr Option kOptions[] = {
    {"cloud", &EnrollRequest::cloud, "KAVRO Cloud URL (https://…)"},
    {"claim", &EnrollRequest::claim, "one-time claim token"},
    {"name", &EnrollRequest::name, "device name"},
    {"out", &EnrollRequest::out, "credentials file"},
};

std::string OptionList(const EnrollRequest& defaults) {
  std::string list = "options of kavrod enroll:\n";
  for (const Option& o : kOptions) {
    list += "  --" + std::string(o.name) + " value\n        " + std::string(o.help);
    // A default is shown only when it is non-empty, so the list shows defaults for name and out
    // but not for cloud or claim.
    if (const std::string& value = defaults.*o.field; !value.empty()) {
      list += " (default \"" + value + "\")";
    }
    list += "\n";
  }
  return list;
}

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Parses the options into `req`. Returns the exit status when the command ends here: after a
// complaint (2) or a request for help (0).
std::optional<int> ParseOptions(const std::vector<std::string>& args, EnrollRequest& req,
                                const TextOut& err) {
  // Built before parsing, so the defaults it lists are the values `req` held on entry.
  const std::string list = OptionList(req);
  auto complain = [&](const std::string& why) {
    err(why + "\n" + list);
    return kUsageError;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Any argument shorter than two characters ends parsing, a lone "-" included, and so does any
    // argument not starting with a dash.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // At most two dashes are stripped: "---cloud" leaves "-cloud", which the next check rejects,
    // and "-=x" leaves "=x", rejected there too.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return complain("bad option syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // "--claim=" gives an empty value that still overwrites the field; an empty cloud or claim
      // is caught after parsing.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Checked before the option lookup, so "--help=x" also prints the list. Help stops parsing at
    // once, and options after it are never read.
    if (name == "h" || name == "help") {
      err(list);
      return kEnrolled;
    }
    const Option* option = FindOption(name);
    if (!option) return complain("unknown option: -" + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return complain("option needs a value: -" + std::string(name));
      // The next argument is taken as the value even when it starts with a dash, so "--claim -t-"
      // sets the claim to "-t-".
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so "--claim= --claim=t" ends with "t".
    req.*option->field = std::string(*value);
  }
  return std::nullopt;
}

}  // namespace

int EnrollCommand(const std::vector<std::string>& args, const EnvLookup& env,
                  const EnrollFn& enroll, const TextOut& out, const TextOut& err) {
  // The defaults are the device name and the credentials file from the settings; ParseOptions
  // overwrites them in place.
  EnrollRequest req{.name = "Torvan vendo", .out = ReadSettings(env).credentials_file};
  if (std::optional<int> done = ParseOptions(args, req, err)) return *done;
  if (req.cloud.empty() || req.claim.empty()) {
    err(kUsage);
    return kUsageError;
  }
  Result<sync::Credentials> creds = enroll(req);
  if (!creds) {
    err(creds.error().text() + "\n");
    return kFailed;
  }
  out("enrolled as device " + creds->DeviceID + "; credentials saved to " + req.out + "\n");
  return kEnrolled;
}

Result<sync::Credentials> EnrollWithCloud(const EnrollRequest& request) {
  // An empty overall_limit means no total time limit, unlike the daemon's cloud client, which has
  // a 20-second limit per request.
  std::shared_ptr<HttpClient> http = NewCurlHttpClient({.overall_limit = {}});
  return setup::Enroll(*http, request.cloud, request.claim, request.name, request.out);
}

}  // namespace kavro::app
