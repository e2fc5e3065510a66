#include "app/run.h"

#include <memory>

#include "app/daemon.h"
#include "core/net.h"

namespace kavro::app {
namespace {

constexpr size_t kMinPskBytes = 8;

}  // namespace

std::optional<CoinboxNet> CoinboxNetwork(const Settings& s) {
  if (s.coinbox_ssid.empty() || s.coinbox_psk.size() < kMinPskBytes) return std::nullopt;
  return CoinboxNet{
      .ssid = s.coinbox_ssid,
      .psk = s.coinbox_psk,
      .router_ip = HostOf(s.coinbox_listen),
  };
}

Status Run() {
  std::unique_ptr<Daemon> daemon = TRY(Daemon::Start(ReadSettings(ProcessEnv())));
  daemon->Run();
  return daemon->Stop();
}

}  // namespace kavro::app
