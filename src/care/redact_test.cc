#include "care/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::care {
namespace {

struct RedactCase {
  std::string in;
  std::string want;
};

TEST(RedactTest, HidesMacsPublicAddressesAndSecrets) {
  const RedactCase cases[] = {
      // MAC addresses: ":" and "-" forms in any case keep their last two octets, lower-cased.
      {"client AA:BB:CC:DD:EE:FF joined", "client xx:xx:xx:xx:ee:ff joined"},
      {"client aa:bb:cc:dd:ee:0f joined", "client xx:xx:xx:xx:ee:0f joined"},
      {"AA-BB-CC-DD-EE-FF", "xx:xx:xx:xx:ee-ff"},
      {"mixed aA:Bb-cc:DD-ee:Ff", "mixed xx:xx:xx:xx:ee:ff"},
      {"two 00:11:22:33:44:55,66:77:88:99:AA:BB", "two xx:xx:xx:xx:44:55,xx:xx:xx:xx:aa:bb"},
      // Forms without ":" or "-" separators are not MAC addresses to the pattern.
      {"cisco aabb.ccdd.eeff", "cisco aabb.ccdd.eeff"},
      {"bare AABBCCDDEEFF", "bare AABBCCDDEEFF"},
      // Inside a longer word there is no word boundary, so nothing is hidden.
      {"xaa:bb:cc:dd:ee:ff", "xaa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff0", "aa:bb:cc:dd:ee:ff0"},
      {"seven aa:bb:cc:dd:ee:ff:00", "seven xx:xx:xx:xx:ee:ff:00"},
      // IPv4: private and loopback ranges stay, public ones keep the first number.
      {"gw 192.168.88.1 ok", "gw 192.168.88.1 ok"},
      {"10.0.0.5", "10.0.0.5"},
      {"172.20.1.1 172.16.0.1 172.31.255.255", "172.20.1.1 172.16.0.1 172.31.255.255"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"172.32.0.1", "172.x.x.x"},
      {"172.15.0.1", "172.x.x.x"},
      {"dns 8.8.8.8, 1.1.1.1", "dns 8.x.x.x, 1.x.x.x"},
      {"192.169.0.1", "192.x.x.x"},
      {"from 203.0.113.9:443", "from 203.x.x.x:443"},
      {"version 1.2.3 stays", "version 1.2.3 stays"},
      // Secrets: every key word, any case, keeps the word as written.
      {"key=abc123 next", "key=[hidden] next"},
      {"wifi psk=hunter22", "wifi psk=[hidden]"},
      {"Password=s3cr3t!", "Password=[hidden]"},
      {"SECRET=x token=y", "SECRET=[hidden] token=[hidden]"},
      {"option apikey=12345", "option apikey=[hidden]"},
      {"auth_token=abc\tafter", "auth_token=[hidden]\tafter"},
      {"pass=word stays", "pass=word stays"},
      {"key = spaced stays", "key = spaced stays"},
      // A value with bytes that are not UTF-8 is hidden to its end.
      {"token=ab\xff\xfe"
       "cd rest",
       "token=[hidden] rest"},
      // The rules apply in order: an address inside a secret value goes with the value.
      {"psk=8.8.8.8", "psk=[hidden]"},
      {"", ""},
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want) << c.in;
  }
}

TEST(RedactTest, KeepTailCutsToTheLastBytesAfterAnEllipsis) {
  EXPECT_EQ(KeepTail("abcdef", 6), "abcdef");
  EXPECT_EQ(KeepTail("abcdef", 4), "…cdef");
  EXPECT_EQ(KeepTail("", 0), "");
}

}  // namespace
}  // namespace kavro::care
