#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/interfaces.h"
#include "web/portal.h"

namespace kavro::app {

// The simulated coin box's chip id and firmware version.
inline constexpr char kSimChip[] = "51a1a7ed0001";
inline constexpr char kSimFirmware[] = "sim";

// A coin box that lives inside the daemon, so it runs and can be tried without hardware. It
// follows the engine's ENABLE, DISABLE and SEQ lines like a real box and produces coins on demand
// (the portal's test coins).
//
// Thread-safe. Lock order: the engine's lock before `mu_` (the engine calls Send holding its own
// lock; InsertCoin calls the engine with `mu_` released).
class SimBox final : public engine::CoinLink, public web::Sim {
 public:
  // `engine` must outlive the box.
  explicit SimBox(engine::Engine& engine) : e_(engine) {}
  SimBox(const SimBox&) = delete;
  SimBox& operator=(const SimBox&) = delete;

  // Takes the lines in order: "ENABLE <seconds>" opens the slot until "DISABLE" (the seconds are
  // not counted down here); "SEQ <n>" raises the coin counter to n; every other line is ignored.
  void Send(const std::vector<std::string>& lines) override;

  // Refused (false) while the slot is closed or the sequence numbers are used up. Otherwise numbers
  // the coin after the last one and reports it to the engine as a coin of kSimChip.
  bool InsertCoin(uint32_t pulses) override;

 private:
  void TakeLocked(std::string_view line);

  engine::Engine& e_;

  std::mutex mu_;  // guards open_ and seq_
  bool open_ = false;
  uint32_t seq_ = 0;  // the last sequence number produced
};

}  // namespace kavro::app
