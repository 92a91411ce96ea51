// Load client for the descriptor server: REQUESTS descriptor requests,
// CONCURRENCY at a time, each with a nonce of its own. Every answer must
// carry its own nonce and a signature that the launcher's check accepts
// (checked after the timed run, so the client's own work does not take
// cores from the server while it is measured).
//
//   vorn_publish_load URL REQUESTS CONCURRENCY
//
// Prints one line: requests, seconds, rate per second, median and 99th
// percentile latency in milliseconds. Exit status 1 when any answer fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "descriptor/Descriptor.h"
#include "platform/HttpClient.h"
#include "platform/XmlReader.h"
#include "tools/publish/Publisher.h"

namespace {

struct TAnswer {
  std::string Nonce, Body, Error;
  double Millis = 0;
};

std::string Attribute(const std::string& document, const std::string& tag, const std::string& name) {
  std::string value;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& t, const std::string&,
                              const TXmlAttributes& a) {
    if (t == tag) value = a.GetValue(name);
  };
  reader.Parse(document);
  return value;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL REQUESTS CONCURRENCY\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int requests = std::atoi(argv[2]), concurrency = std::atoi(argv[3]);
  if (requests < 1 || requests > 100000 || concurrency < 1 || concurrency > 256) {
    std::fprintf(stderr, "%s: REQUESTS from 1 to 100000, CONCURRENCY from 1 to 256\n", argv[0]);
    return 2;
  }
  std::vector<TAnswer> answers(static_cast<size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%016X", 0x5EED0000u + static_cast<unsigned>(i));
    answers[static_cast<size_t>(i)].Nonce = nonce;
  }
  std::atomic<int> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c)
    clients.emplace_back([&] {
      for (int i; (i = next++) < requests;) {
        TAnswer& a = answers[static_cast<size_t>(i)];
        const auto begun = std::chrono::steady_clock::now();
        try {
          THttpClient http;
          http.SetConnectTimeout(std::chrono::seconds(10));
          http.SetStallTimeout(std::chrono::seconds(30));
          http.AddHeader("Vorn-Nonce", a.Nonce);
          a.Body = http.Get(url);
        } catch (const std::exception& e) {
          a.Error = e.what();
        }
        a.Millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
      }
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int failed = 0;
  std::vector<double> latencies;
  for (const auto& a : answers) {
    latencies.push_back(a.Millis);
    std::string problem = a.Error;
    if (problem.empty() && Attribute(a.Body, "vorn-launch-descriptor", "nonce") != a.Nonce) problem = "wrong nonce";
    if (problem.empty() && !VerifySignature(DescriptorDigestHex(a.Body), Attribute(a.Body, "signature", "value")))
      problem = "the signature does not verify";
    if (!problem.empty() && ++failed <= 5) std::fprintf(stderr, "request %s: %s\n", a.Nonce.c_str(), problem.c_str());
  }
  std::printf("requests=%d failed=%d seconds=%.3f rate=%.1f median_ms=%.1f p99_ms=%.1f\n", requests, failed, seconds,
              requests / seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  return failed ? 1 : 0;
}
