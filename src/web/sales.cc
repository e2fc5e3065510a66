/*
 * Builds the owner's sales summary as JSON. It fetches the ledger's daily totals for the 30 local
 * days ending today in one call, then sums them into each period by date range. WritePeriod writes
 * one summed DayTotals; the last coin time is read from the engine's state.
 */
#include "web/sales.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "ledger/state.h"

namespace kavro::web {
namespace {

struct Period {
  std::string_view name;
  int days;  // how many local days, ending today
  bool today_included;
};

// "yesterday" is the one period that ends before today.
constexpr Period kPeriods[] = {
    {"today", 1, true},
    {"yesterday", 1, false},
    {"last7", 7, true},
    {"last30", 30, true},
};
// The totals are fetched over this many days only, so it must cover the longest period in
// kPeriods.
constexpr int kLongestPeriod = 30;

void WritePeriod(json::Writer& w, const ledger::DayTotals& t) {
  const int64_t total_centavos = t.CoinSaleCentavos + t.VoucherCentavos + t.PaymentCentavos;
  w.BeginObject();
  w.Field("coins", t.Coins);
  w.Field("coinCentavos", t.CoinSaleCentavos);
  w.Field("voucherCentavos", t.VoucherCentavos);
  w.Field("paymentCentavos", t.PaymentCentavos);
  w.Field("totalCentavos", total_centavos);
  w.Field("adjustmentCentavos", t.LocalAdjustmentCentavos + t.CloudGrantCentavos);
  // Seconds includes adjustment time, which is taken out: 9600 seconds with 600 adjusted report
  // 9000 sold.
  w.Field("secondsSold", t.Seconds - t.AdjustmentSeconds);
  w.Field("adjustmentSeconds", t.AdjustmentSeconds);
  w.Field("customers", t.Customers);
  w.Field("phones", ledger::CountPhones(t.Phones));
  w.Field("sales", t.Sales);
  w.EndObject();
}

}  // namespace

std::string SalesSummary(engine::Engine& engine, SysTime now) {
  using std::chrono::hours;
  // The local day has a fixed offset and no daylight saving, so whole days back from now land
  // on the days before.
  auto day_back = [&](int n) { return ledger::LocalDay(now - hours(24) * n); };
  const std::string today = day_back(0);
  const std::string yesterday = day_back(1);
  // From day_back(29) through today: 30 days inclusive.
  const std::vector<std::pair<std::string, ledger::DayTotals>> days =
      engine.DailyTotals(day_back(kLongestPeriod - 1), today);
  std::string last_coin;
  engine.WithState([&](const ledger::State& s) { last_coin = s.LastCoinAt; });

  json::Writer w;
  w.BeginObject();
  for (const Period& p : kPeriods) {
    // For last7, first is day_back(6) and last is today, seven days in all; "yesterday" spans that
    // one day alone.
    const std::string first = p.today_included ? day_back(p.days - 1) : yesterday;
    const std::string last = p.today_included ? today : yesterday;
    ledger::DayTotals sum;
    for (const auto& [day, totals] : days) {
      // Day keys are compared as strings, so their text must sort in date order.
      if (day >= first && day <= last) sum += totals;
    }
    w.Key(p.name);
    WritePeriod(w, sum);
  }
  // An empty LastCoinAt is written as null.
  w.NullableField("lastCoinAt", json::NonEmpty(last_coin));
  w.EndObject();
  return w.Take();
}

}  // namespace kavro::web
