// The local authority and its leaves as a browser will inspect them, the hosts a leaf may name, the
// key sealed for the user, the authority's files, and the cache of leaves per host.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "foundation/authority_files.h"
#include "foundation/leaf_cache.h"
#include "foundation/pki.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::int64_t kDay = 86400;

// The subjectAltName entries as "DNS:name" and "IP:a.b.c.d".
std::vector<std::string> AltNames(const tls::Certificate& cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* a = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                    std::to_string(a[3]));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool IsCritical(const tls::Certificate& cert, int nid) {
  const int i = X509_get_ext_by_NID(cert.get(), nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert.get(), i)) == 1;
}

std::string CurveOf(const tls::Certificate& cert) {
  char name[64] = {};
  std::size_t len = 0;
  EVP_PKEY_get_group_name(X509_get0_pubkey(cert.get()), name, sizeof name, &len);
  return name;
}

// A name of four labels of these lengths.
std::string Labels(int a, int b, int c, int d) {
  return std::string(a, 'a') + "." + std::string(b, 'b') + "." + std::string(c, 'c') + "." + std::string(d, 'd');
}

const tls::Identity& Authority() {
  static const tls::Identity ca = [] {
    tls::Identity made;
    std::string error;
    EXPECT_TRUE(tls::MakeAuthority("TESTPC", plat::UtcNow(), &made, &error)) << error;
    return made;
  }();
  return ca;
}

TEST(Pki, TheAuthoritySaysWhatItIsAndMaySignOnlyLeaves) {
  const std::int64_t now = plat::UtcNow();
  tls::Identity ca;
  std::string error;
  ASSERT_TRUE(tls::MakeAuthority("TESTPC", now, &ca, &error)) << error;
  EXPECT_EQ(ca.cert.CommonName(), "QuorvelClient local authority (TESTPC)");
  EXPECT_EQ(CurveOf(ca.cert), "prime256v1");
  EXPECT_TRUE(tls::IsIssuedBy(ca.cert, ca.cert)) << "self-signed";
  EXPECT_TRUE(tls::KeyMatches(ca));
  EXPECT_EQ(ca.cert.NotBefore(), now - tls::kBackdateSeconds);
  EXPECT_EQ(ca.cert.NotAfter() - ca.cert.NotBefore(), 730 * kDay);

  EXPECT_EQ(X509_check_ca(ca.cert.get()), 1);
  EXPECT_TRUE(IsCritical(ca.cert, NID_basic_constraints));
  EXPECT_EQ(X509_get_pathlen(ca.cert.get()), 0);
  EXPECT_TRUE(IsCritical(ca.cert, NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(ca.cert.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_NE(X509_get0_subject_key_id(ca.cert.get()), nullptr);
  EXPECT_TRUE(AltNames(ca.cert).empty());

  // A long name (Cyrillic: two bytes a character) is cut to fit a common name of 64 characters.
  std::string longName;
  for (int i = 0; i < 40; ++i) longName += "Ж";
  ASSERT_TRUE(tls::MakeAuthority(longName, now, &ca, &error)) << error;
  const std::string cn = ca.cert.CommonName();
  EXPECT_EQ(cn, "QuorvelClient local authority (" + longName.substr(0, 2 * 32) + ")") << "64 characters";
  ASSERT_TRUE(tls::MakeAuthority("", now, &ca, &error)) << error;
  EXPECT_EQ(ca.cert.CommonName(), "QuorvelClient local authority");
}

TEST(Pki, ALeafNamesOnlyItsHostForAtMostThirtyDays) {
  const std::int64_t now = plat::UtcNow();
  const std::string longHost = std::string(60, 'a') + ".example.com";  // past a common name's 64
  struct Case {
    std::string host;
    std::string altName;
    std::string commonName;
  };
  const Case cases[] = {
      {"example.com", "DNS:example.com", "example.com"},
      {"Sub.Example.COM.", "DNS:sub.example.com", "sub.example.com"},
      {"localhost", "DNS:localhost", "localhost"},
      {"127.0.0.1", "IP:127.0.0.1", "127.0.0.1"},
      {"10.20.30.255", "IP:10.20.30.255", "10.20.30.255"},
      {longHost, "DNS:" + longHost, ""},
  };
  std::set<std::string> serials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    tls::Identity leaf;
    std::string error;
    ASSERT_TRUE(tls::MintLeaf(Authority(), c.host, now, &leaf, &error)) << error;
    EXPECT_EQ(AltNames(leaf.cert), std::vector<std::string>{c.altName});
    EXPECT_EQ(leaf.cert.CommonName(), c.commonName);
    EXPECT_EQ(IsCritical(leaf.cert, NID_subject_alt_name), c.commonName.empty());
    EXPECT_TRUE(tls::IsIssuedBy(leaf.cert, Authority().cert));
    EXPECT_FALSE(tls::IsIssuedBy(leaf.cert, leaf.cert));
    EXPECT_TRUE(tls::KeyMatches(leaf));
    EXPECT_EQ(CurveOf(leaf.cert), "prime256v1");
    EXPECT_EQ(X509_check_ca(leaf.cert.get()), 0);
    EXPECT_EQ(X509_get_extended_key_usage(leaf.cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_key_usage(leaf.cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_check_purpose(leaf.cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_LE(leaf.cert.NotBefore(), now);
    EXPECT_LE(leaf.cert.NotAfter() - leaf.cert.NotBefore(), 30 * kDay);
    EXPECT_GT(leaf.cert.NotAfter(), now + 29 * kDay);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.cert.get());
    EXPECT_GE(ASN1_STRING_length(serial), 8) << "at least 64 bits";
    serials.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                               static_cast<std::size_t>(ASN1_STRING_length(serial))));
  }
  EXPECT_EQ(serials.size(), std::size(cases)) << "every leaf has a serial of its own";
}

TEST(Pki, ALeafNeverOutlivesItsAuthority) {
  const std::int64_t now = plat::UtcNow();
  tls::Identity ending, leaf;
  std::string error;
  // Made 720 days ago: 10 days left.
  ASSERT_TRUE(tls::MakeAuthority("TESTPC", now - 720 * kDay, &ending, &error)) << error;
  ASSERT_TRUE(tls::MintLeaf(ending, "example.com", now, &leaf, &error)) << error;
  EXPECT_EQ(leaf.cert.NotAfter(), ending.cert.NotAfter());
  EXPECT_GT(leaf.cert.NotAfter(), now);

  ASSERT_TRUE(tls::MakeAuthority("TESTPC", now - 731 * kDay, &ending, &error)) << error;
  EXPECT_FALSE(tls::MintLeaf(ending, "example.com", now, &leaf, &error));
  EXPECT_EQ(error, "the authority has expired");
}

TEST(Pki, OnlyHostNamesAndIpv4AddressesGetALeaf) {
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true},
      {"a.b-c.example", true},
      {"foo_bar.example.com", true},
      {"xn--80ak6aa92e.com", true},
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"example.com.", true},
      {std::string(63, 'a') + ".com", true},
      {"", false},
      {".", false},
      {"a b.com", false},
      {"*.example.com", false},
      {"exa$mple.com", false},
      {"example.com:443", false},
      {"a..b", false},
      {".example.com", false},
      {"-a.com", false},
      {"a-.com", false},
      {std::string(64, 'a') + ".com", false},
      {Labels(63, 63, 63, 61), true},  // 253 bytes
      {Labels(63, 63, 63, 63), false},  // 255 bytes
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"example.123", false},
      {"::1", false},
      {std::string("exa\0mple.com", 12), false},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", false},  // not yet punycode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tls::IsCertificateHost(c.host), c.ok);
    tls::Identity leaf;
    std::string error;
    EXPECT_EQ(tls::MintLeaf(Authority(), c.host, plat::UtcNow(), &leaf, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, "not a host name or an IPv4 address");
    }
  }
}

TEST(Pki, CertificatesReadBackFromPemAndDer) {
  const tls::Certificate& cert = Authority().cert;
  const std::string pem = cert.Pem();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(tls::Certificate::FromPem(pem).Der(), cert.Der());
  EXPECT_EQ(tls::Certificate::FromDer(cert.Der()).Pem(), pem);
  EXPECT_EQ(cert.Thumbprint().size(), 40u);
  EXPECT_EQ(cert.Thumbprint().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  for (const std::string& bad : {std::string(), std::string("not a certificate"), cert.Der().substr(0, 100)}) {
    EXPECT_FALSE(tls::Certificate::FromPem(bad));
    EXPECT_FALSE(tls::Certificate::FromDer(bad));
  }
  EXPECT_TRUE(tls::Certificate().Thumbprint().empty());
}

TEST(Pki, TheKeySealedForTheUserOpensOnlyUntouched) {
  std::string sealed;
  ASSERT_TRUE(tls::SealPrivateKey(Authority().key, &sealed));
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos) << "the key is not in clear";
  const tls::PrivateKey back = tls::UnsealPrivateKey(sealed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(tls::KeyMatches({Authority().cert, back}));
  std::string tampered = sealed;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(tls::UnsealPrivateKey(tampered));
  EXPECT_FALSE(tls::UnsealPrivateKey(""));
  EXPECT_FALSE(tls::SealPrivateKey(tls::PrivateKey(), &sealed));
}

TEST(Pki, TheAuthorityFilesComeBackAndGoAway) {
  qvtest::TempDir dir;
  const std::filesystem::path key = dir.path() / tls::kAuthorityKeyFile;
  std::string error;
  tls::Identity loaded;
  EXPECT_FALSE(tls::LoadAuthority(dir.str(), &loaded, &error));
  EXPECT_EQ(error, "no authority");

  ASSERT_TRUE(tls::SaveAuthority(Authority(), dir.str(), &error)) << error;
  EXPECT_EQ(qvtest::ReadFile(dir.path() / tls::kAuthorityThumbprintFile), Authority().cert.Thumbprint());
  EXPECT_EQ(qvtest::ReadFile(dir.path() / tls::kAuthorityCertFile), Authority().cert.Pem());
  EXPECT_EQ(qvtest::ReadFile(key).find("PRIVATE KEY"), std::string::npos);
  if (plat::kPathSeparator == '/') {
    const auto perms = std::filesystem::status(key).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 3u) << "no temporary file is left";

  ASSERT_TRUE(tls::LoadAuthority(dir.str(), &loaded, &error)) << error;
  EXPECT_EQ(loaded.cert.Der(), Authority().cert.Der());
  EXPECT_TRUE(tls::KeyMatches(loaded));

  // Another authority's certificate beside this key.
  tls::Identity other;
  ASSERT_TRUE(tls::MakeAuthority("OTHER", plat::UtcNow(), &other, &error));
  qvtest::WriteFile(dir.path() / tls::kAuthorityCertFile, other.cert.Pem());
  EXPECT_FALSE(tls::LoadAuthority(dir.str(), &loaded, &error));
  EXPECT_EQ(error, "the authority's key does not belong to its certificate");
  qvtest::WriteFile(key, "not sealed");
  EXPECT_FALSE(tls::LoadAuthority(dir.str(), &loaded, &error));
  EXPECT_EQ(error, "the authority's key does not unseal for this user");

  EXPECT_TRUE(tls::DeleteAuthority(dir.str()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(tls::DeleteAuthority(dir.str())) << "nothing left to delete is no failure";
}

TEST(LeafCache, MintsOncePerHostAndDropsTheLeastRecentlyUsed) {
  tls::LeafCache cache(Authority(), 2);
  struct Step {
    const char* host;
    bool minted;
  };
  const Step steps[] = {
      {"a.example", true},  {"a.example", false}, {"A.Example.", false},  // one host, however written
      {"b.example", true},  {"a.example", false},                         // a is now the most recent
      {"c.example", true},                                                // b goes
      {"a.example", false}, {"b.example", true},  {"c.example", true},
  };
  std::shared_ptr<const tls::Context> firstA;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.host);
    bool minted = !s.minted;
    std::string error;
    const auto ctx = cache.ContextFor(s.host, &minted, &error);
    ASSERT_TRUE(ctx) << error;
    EXPECT_EQ(minted, s.minted);
    EXPECT_LE(cache.Size(), 2u);
    if (std::string(s.host) == "a.example" && !firstA) firstA = ctx;
    if (std::string(s.host) == "a.example" && !minted) {
      EXPECT_EQ(ctx, firstA);
    }
  }
  bool minted = true;
  std::string error;
  EXPECT_FALSE(cache.ContextFor("not a host", &minted, &error));
  EXPECT_FALSE(minted);
  EXPECT_EQ(error, "not a host name or an IPv4 address");
}

TEST(LeafCache, ManyThreadsShareItsLeaves) {
  tls::LeafCache cache(Authority(), 8);
  std::atomic<int> failures{0}, mints{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        bool minted = false;
        std::string error;
        const auto ctx = cache.ContextFor("h" + std::to_string((i + t) % 12) + ".example", &minted, &error);
        if (!ctx) ++failures;
        if (minted) ++mints;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(cache.Size(), 8u);
  EXPECT_GE(mints, 12) << "every host was minted at least once";
  EXPECT_LT(mints, 8 * 40) << "and most requests were served from the cache";
}

}  // namespace
