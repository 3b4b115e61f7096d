// The route table snapshot: a text listing of the machine's routes, interface addresses and
// gateways, taken once at start-up into sRouteTable, in which isFreeOfChargeIP looks for a site's
// dotted address.
#pragma once

#include <cstdio>
#include <string>

struct ClientContext;

// The file the listing is written to, in the working directory, while the snapshot is taken.
inline constexpr const char* QV_ROUTE_FILE_NAME = "route.dat";

// Reads an open listing to its end in pieces of 1000 bytes, logging "i=" and each piece's size,
// and appends it to *out.
void ReadRouteListing(std::FILE* f, std::string* out);

// Takes the snapshot into ctx.sRouteTable: the listing is written to QV_ROUTE_FILE_NAME, read and
// removed. Runs at start-up, before the first request thread.
void GetRouteTable(ClientContext& ctx);
