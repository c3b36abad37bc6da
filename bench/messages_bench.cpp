// Figures for the wire messages: writing a relayed request and reading a tunnel's answer.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/messages.hpp"

namespace {

HTTP::Headers typical_headers() {
  HTTP::Headers headers;
  headers.add_unchecked("Host", "tolv-1a2b.example.net");
  headers.add_unchecked("User-Agent",
                        "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/118.0");
  headers.add_unchecked("Accept",
                        "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  headers.add_unchecked("Accept-Language", "en-GB,en;q=0.5");
  headers.add_unchecked("Accept-Encoding", "gzip, deflate, br");
  headers.add_unchecked("Content-Type", "application/x-www-form-urlencoded");
  headers.add_unchecked("Content-Length", "1024");
  headers.add_unchecked("Cookie", "session=5f2b8c1e9a7d4e3f; theme=dark");
  headers.add_unchecked("Connection", "keep-alive");
  headers.add_unchecked("X-Request-Start", "t=1700000000123456");
  return headers;
}

Request typical_request(Body body) {
  Request request;
  request.id = "0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a";
  request.method = "POST";
  request.path = "/api/v1/items?page=2&sort=name";
  request.headers = typical_headers();
  request.body = std::move(body);
  return request;
}

// How it reaches 1 KiB: each pass appends a numbered field until the text holds at least 1024
// bytes, then resize cuts the last field short, so the body is exactly 1024 bytes and may end
// mid-field.
std::string kib_of_form_text() {
  std::string text;
  while (text.size() < 1024) {
    text += "field" + std::to_string(text.size()) + "=some+value+%C3%A9&";
  }
  text.resize(1024);
  return text;
}

// Items are appended until the text reaches 1000 bytes and the last item may overshoot; closing
// with "]}" gives roughly a kibibyte of valid JSON, not an exact size.
std::string kib_of_json() {
  std::string text = "{\"items\":[";
  for (int i = 0; text.size() < 1000; ++i) {
    // Appended piece by piece: g++ 12 at -O3 misreports `literal + std::string` (-Wrestrict).
    if (i) {
      text += ',';
    }
    text += "{\"id\":";
    text += std::to_string(i);
    text += ",\"name\":\"item number ";
    text += std::to_string(i);
    text += "\",\"price\":12.50}";
  }
  return text + "]}";
}

// Figures for writing `message` into a reused buffer.
void measure_write(benchmark::State& state, const Message& message) {
  // The buffer lives outside the loop and is only cleared, so after the first pass its capacity is
  // reused and the figures leave out buffer growth.
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_message(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes per iteration are taken from the size of the final output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

// Figures for reading `text` as one message.
void measure_read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A fresh message each iteration, so every figure includes building and freeing the parsed
    // result.
    Message message = read_message(text);
    benchmark::DoNotOptimize(&message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_WriteRequestTextBody(benchmark::State& state) {
  measure_write(state, Message{typical_request(kib_of_form_text())});
}
BENCHMARK(BM_WriteRequestTextBody);

void BM_WriteRequestJsonBody(benchmark::State& state) {
  measure_write(state, Message{typical_request(JSON::parse(kib_of_json()))});
}
BENCHMARK(BM_WriteRequestJsonBody);

// Unlike measure_write, each iteration takes a new string from write_message, so its allocation
// counts in the figure; no byte count is set.
void BM_WriteRequestNoBodyFreshString(benchmark::State& state) {
  Request request = typical_request({});
  // typical_request({}) still stores an empty body value; reset clears the optional so the request
  // carries no body at all.
  request.body.reset();
  const Message message{request};
  for (auto _ : state) {
    std::string out = write_message(message);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRequestNoBodyFreshString);

// A response whose body is a small JSON object rather than a string, with four headers.
const std::string SMALL_RESPONSE =
    R"({"type":"response","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a","status_code":200,)"
    R"("headers":{"Content-Type":"application/json","Cache-Control":"no-store",)"
    R"("X-Powered-By":"tunnel-client","Date":"Tue, 14 Nov 2023 22:13:20 GMT"},)"
    R"("body":{"ok":true,"count":3,"items":["a","b","c"]}})";

void BM_ReadResponseSmall(benchmark::State& state) { measure_read(state, SMALL_RESPONSE); }
BENCHMARK(BM_ReadResponseSmall);

// The JSON text is spliced in raw after "body":, so reading parses it as nested JSON, not as a
// string.
void BM_ReadResponseKibJsonBody(benchmark::State& state) {
  const std::string text =
      R"({"type":"response","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a","status_code":200,)"
      R"("headers":{"Content-Type":"application/json","Cache-Control":"no-store"},"body":)" +
      kib_of_json() + "}";
  measure_read(state, text);
}
BENCHMARK(BM_ReadResponseKibJsonBody);

void BM_ReadResponseKibTextBody(benchmark::State& state) {
  std::string text =
      R"({"type":"response","id":"0b7e5a1c-4f2d-4c8e-9a6b-3d2f1e0c9b8a","status_code":200,)"
      R"("headers":{"Content-Type":"text/html","Cache-Control":"no-store"},"body":)";
  // Here the body is a JSON string instead: write_string appends the form text in string form,
  // then the closing brace ends the message.
  JSON::write_string(kib_of_form_text(), text);
  text += "}";
  measure_read(state, text);
}
BENCHMARK(BM_ReadResponseKibTextBody);

}  // namespace

BENCHMARK_MAIN();
