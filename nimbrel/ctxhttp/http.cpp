#include "nimbrel/ctxhttp/http.h"

#include <algorithm>

namespace nimbrel::ctxhttp {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Header::Set(std::string name, std::string value) {
  for (auto& field : fields_) {
    if (EqualFold(field.first, name)) {
      field.first = std::move(name);
      field.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  for (auto& field : fields_) {
    if (EqualFold(field.first, name)) {
      field.second += ", ";
      field.second += value;
      return;
    }
  }
  fields_.emplace_back(name, value);
}

const std::string* Header::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualFold(field.first, name)) return &field.second;
  }
  return nullptr;
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFold(field.first, name); });
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : DefaultTransport()) {}

Result<Response> HttpClient::Send(const Request& request) const {
  return transport_->RoundTrip(request);
}

const HttpClient& DefaultClient() {
  static const HttpClient client;
  return client;
}

}  // namespace nimbrel::ctxhttp
