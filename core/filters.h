// The content filters: what is blocked (banner URLs, ActiveX and Flash files, content with a
// forbidden keyword) and what is sent directly instead of through the service (sites of the local
// network, files the service cannot make smaller). They read the options under their lock and keep
// no state, so any number of request threads may ask at once.
#pragma once

#include <cstdint>

// True when the request's URL holds a listed banner text after its first byte and banners are
// blocked, and when the request has no URL at all.
bool isBanner(const char* request);
// True for a request for an .ocx or .swf file that the user blocks, and for one without an
// extension at all.
bool isBlockFileExtension(const char* request);
// True for a site in 192.168.0.0/16 or whose dotted address occurs in the route table snapshot.
bool isFreeOfChargeIP(std::uint32_t ip);
// True for the extensions of archives, music and video.
bool isFileCantCompress(const char* sExt);
// True when the text (up to its first zero byte) holds one of the forbidden keywords.
bool BadKeywordsInContent(const char* content);
