// Traffic and money accounting: what the service saved the user, counted from every answer packet,
// and the balance it reports.
#pragma once

#include <cstdint>

#include "core/options.h"

struct ClientContext;

// Records the balance the service reports, in hundredths, as whole currency units.
void saveMoneyInfo(ClientContext& ctx, int money);

// Counts one answer packet (its `size` as travelled and `realSize` before compression) into the
// statistics, and saves the options file every time more than 100000 uncompressed bytes have been
// counted since the last such save.
void CountServiceTraffic(ClientContext& ctx, std::uint32_t size, std::uint32_t realSize);
// Counts the answer whose packets have so far counted `iPlainCounted` bytes before compression as
// `siteBytes` instead: what the site sent, and so what the browser would have received without the
// service. The packets' sizes after compression stay as counted.
void CountSiteSize(ClientContext& ctx, std::uint32_t siteBytes, std::uint64_t iPlainCounted);
// The same two as of the moment tNow (seconds since 1970 UTC): the day of the traffic history that
// they count on. The first count of a new day writes the options and the history.
void CountServiceTrafficAt(ClientContext& ctx, std::int64_t tNow, std::uint32_t size, std::uint32_t realSize);
void CountSiteSizeAt(ClientContext& ctx, std::int64_t tNow, std::uint32_t siteBytes, std::uint64_t iPlainCounted);

// The figures shown from the statistics, in megabytes of 1048576 bytes and in the user's currency.
struct TrafficFigures {
  double dTotalMb = 0;       // before compression
  double dCompressMb = 0;    // after compression
  double dSavedMb = 0;
  double dRatio = 1;         // exactly 1 while nothing travelled compressed
  double dCostWithout = 0;   // what the traffic would have cost without the service
  double dCostWith = 0;
  double dCostSaved = 0;
};
TrafficFigures GetTrafficFigures(const Program_Options& po);
