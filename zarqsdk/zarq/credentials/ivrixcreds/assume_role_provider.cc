/*
 * Obtains a role's temporary keys with one client call per retrieval. A retrieval settles the
 * session name and duration, builds the input, adds a multi-factor code when a device is set,
 * calls AssumeRole, and turns the answer into a Value while setting the expiry. The defaults are
 * written back to the provider's own fields, so retrievals must not overlap.
 */
#include "zarqsdk/zarq/credentials/ivrixcreds/assume_role_provider.h"

#include "zarqsdk/internal/sdkrand/sdkrand.h"
#include "zarqsdk/service/ivrix/client.h"
#include "zarqsdk/zarq/credentials/ivrixcreds/detail/answer.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::credentials::ivrixcreds {

zarq::base::WithError<Value> AssumeRoleProvider::RetrieveWithContext(const Context& ctx) {
  using namespace std::chrono;
  if (RoleSessionName.empty()) {
    RoleSessionName =
        std::to_string(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
  }
  if (Duration == nanoseconds(0)) Duration = kDefaultDuration;
  const double r = ::zarq::internal::sdkrand::Float64();
  // Jitter shortens the lifetime and does not lengthen it: with 15 minutes, MaxJitterFrac 0.1 and
  // r 0.5 it is 45 s, so 855 s are requested. The division drops any part of a second.
  const auto jitter =
      static_cast<int64_t>(r * MaxJitterFrac * static_cast<double>(Duration.count()));
  const int64_t seconds = (Duration.count() - jitter) / 1000000000;

  auto input = std::make_shared<service::ivrix::AssumeRoleInput>();
  input->DurationSeconds = seconds;
  input->RoleUrx = RoleURX;
  input->RoleSessionName = RoleSessionName;
  input->ExternalId = ExternalID;
  input->Tags = Tags;
  input->PolicyUrxs = PolicyUrxs;
  input->TransitiveTagKeys = TransitiveTagKeys;
  input->SourceIdentity = SourceIdentity;
  if (Policy) input->Policy = Policy;
  if (SerialNumber) {
    input->SerialNumber = SerialNumber;
    // A fixed code wins over TokenProvider. Without a SerialNumber neither is looked at.
    if (TokenCode) {
      input->TokenCode = TokenCode;
    } else if (TokenProvider) {
      auto code = TokenProvider();
      if (!code) return {Value{}, code.error()};
      input->TokenCode = std::move(*code);
    } else {
      return {Value{},
              zarqerr::New(kErrCodeAssumeRoleTokenNotAvailable,
                           "assume role with MFA enabled, but neither TokenCode nor TokenProvider "
                           "are set",
                           nullptr)};
    }
  }

  zarq::base::WithError<std::shared_ptr<service::ivrix::AssumeRoleOutput>> res;
  // A client lacking the context form is called without ctx.
  if (auto* with_ctx = dynamic_cast<assumeRolerWithContext*>(Client.get())) {
    res = with_ctx->AssumeRoleWithContext(ctx, std::move(input), {});
  } else {
    res = Client->AssumeRole(std::move(input));
  }
  auto& [out, err] = res;
  if (err) return {Value{}, err};
  if (!out || !out->Credentials) {
    return {Value{}, zarqerr::New("AssumeRoleInvalidResponse",
                                  "the AssumeRole answer holds no credentials", nullptr)};
  }
  return {detail::FromAnswer(*out->Credentials, Expiry, ExpiryWindow, kProviderName), nullptr};
}

std::shared_ptr<Credentials> NewCredentials(client::ConfigProvider& provider, std::string role_urx,
                                            const std::vector<Option>& options) {
  auto p = std::make_shared<AssumeRoleProvider>();
  p->Client = std::make_shared<AssumeRolerOf<service::ivrix::Ivrix>>(service::ivrix::New(provider));
  p->RoleURX = std::move(role_urx);
  p->Duration = kDefaultDuration;
  // Options run last, so they can replace the Client and Duration set above.
  for (const auto& fn : options) fn(*p);
  return credentials::NewCredentials(std::move(p));
}

}  // namespace zarq::credentials::ivrixcreds
