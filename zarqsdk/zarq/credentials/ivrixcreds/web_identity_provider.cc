/*
 * Exchanges a web-identity token for temporary role credentials. A retrieval runs in one line: the
 * token fetcher supplies the token, a request is built around it and sent, and the answer is
 * turned into a credentials value. Each step that fails ends the retrieval with an empty value and
 * a kErrCodeWebIdentity error that wraps the cause. The expiry is handed on only in the last step,
 * so a failed retrieval leaves the previous one as it was.
 */
#include "zarqsdk/zarq/credentials/ivrixcreds/web_identity_provider.h"

#include "zarqsdk/internal/sdkio/readfile.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/detail/answer.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::ivrixcreds {

std::expected<std::string, zarq::base::Error> FetchTokenPath::FetchToken(const Context&) {
  auto bytes = ::zarq::internal::sdkio::ReadFile(path_);
  if (!bytes) {
    return std::unexpected(
        zarqerr::New(kErrCodeWebIdentity, "unable to read file at " + path_, bytes.error()));
  }
  return std::move(*bytes);
}

zarq::base::WithError<Value> WebIdentityRoleProvider::RetrieveWithContext(const Context& ctx) {
  using namespace std::chrono;
  auto token = tokenFetcher_->FetchToken(ctx);
  if (!token) {
    return {Value{}, zarqerr::New(kErrCodeWebIdentity,
                                  "failed fetching WebIdentity token: ", token.error())};
  }
  std::string session = roleSessionName_;
  if (session.empty()) {
    session =
        std::to_string(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
  }
  auto input = std::make_shared<service::ivrix::AssumeRoleWithWebIdentityInput>();
  input->PolicyUrxs = PolicyUrxs;
  input->RoleUrx = roleURX_;
  input->RoleSessionName = std::move(session);
  input->WebIdentityToken = std::move(*token);
  // The division drops fractions of a second: 90.5 s is sent as 90.
  if (Duration != nanoseconds(0)) input->DurationSeconds = Duration.count() / 1000000000;

  auto [req, out] = client_->AssumeRoleWithWebIdentityRequest(std::move(input));
  req->SetContext(ctx);
  // Has to be added before Send, which works from this request's own list of retryable codes.
  req->RetryErrorCodes.push_back("InvalidIdentityToken");
  if (zarq::base::Error err = req->Send()) {
    return {Value{}, zarqerr::New(kErrCodeWebIdentity, "failed to retrieve credentials", err)};
  }
  // A send without error is not enough: the return below dereferences both pointers.
  if (!out || !out->Credentials) {
    return {Value{}, zarqerr::New(kErrCodeWebIdentity, "failed to retrieve credentials",
                                  zarq::base::NewError("the answer holds no credentials"))};
  }
  return {detail::FromAnswer(*out->Credentials, Expiry, ExpiryWindow, kWebIdentityProviderName),
          nullptr};
}

std::shared_ptr<WebIdentityRoleProvider> NewWebIdentityRoleProviderWithOptions(
    std::shared_ptr<service::ivrix::ivrixiface::IvrixAPI> client, std::string role_urx,
    std::string session_name, std::shared_ptr<TokenFetcher> fetcher,
    const std::vector<WebIdentityOption>& options) {
  auto p = std::make_shared<WebIdentityRoleProvider>(std::move(client), std::move(role_urx),
                                                     std::move(session_name), std::move(fetcher));
  // Options run in order on the finished provider, so when two set the same field the later one
  // wins.
  for (const auto& fn : options) fn(*p);
  return p;
}

}  // namespace zarq::credentials::ivrixcreds
