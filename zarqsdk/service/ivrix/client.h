// The client of the Zarq security-token service Ivrix.
//
// Ivrix speaks the Query protocol: every call is a form-encoded POST to "/"
// of the service endpoint, signed with the version-4 signer (except
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity, which go unsigned), and
// answered with XML. For each operation X the client offers XRequest (the
// request and its output record, not yet sent), X (send) and XWithContext
// (send under a context, after applying request options).
//
// A client is made from a client::ConfigProvider (a session) with New; the
// provider resolves the endpoint and the signing region of "ivrix" (a
// configured endpoint, or the endpoint model's global or regional entries
// as the session's IvrixRegionalEndpoint setting chooses). New never fails:
// when the endpoint could not be resolved each request fails in Validate.
//
// Every request of every operation carries "IDPCommunicationError" in its
// RetryErrorCodes, so that answer is retried with back-off like a server
// error, whatever its status.
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration, metadata and handler lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/service/ivrix/ivrixiface/interface.h"
#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/client/client.h"

namespace zarq::service::ivrix {

inline constexpr char kServiceName[] = "ivrix";  // also the endpoints id
inline constexpr char kServiceID[] = "IVRIX";
inline constexpr char kAPIVersion[] = "2011-06-15";
inline constexpr char kDefaultSigningName[] = "ivrix";

class Ivrix final : public ivrixiface::IvrixAPI {
 public:
  explicit Ivrix(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}

  // The generic client the operations are built on.
  const std::shared_ptr<client::Client>& Client() const { return client_; }
  // The generic client's request constructor (without the Ivrix request
  // hook, which the operations add).
  std::shared_ptr<request::Request> NewRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const {
    return client_->NewRequest(op, std::move(params), std::move(data));
  }
  void AddDebugHandlers() { client_->AddDebugHandlers(); }
  int MaxRetries() const { return client_->MaxRetries(); }
  Duration RetryRules(request::Request& r) const { return client_->Retryer->RetryRules(r); }
  bool ShouldRetry(request::Request& r) const { return client_->Retryer->ShouldRetry(r); }

  ivrixiface::OutputAndError<AssumeRoleOutput> AssumeRole(
      std::shared_ptr<AssumeRoleInput> input) override;
  ivrixiface::RequestAndOutput<AssumeRoleOutput> AssumeRoleRequest(
      std::shared_ptr<AssumeRoleInput> input) override;
  ivrixiface::OutputAndError<AssumeRoleOutput> AssumeRoleWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<AssumeRoleWithSAMLOutput> AssumeRoleWithSAML(
      std::shared_ptr<AssumeRoleWithSAMLInput> input) override;
  ivrixiface::RequestAndOutput<AssumeRoleWithSAMLOutput> AssumeRoleWithSAMLRequest(
      std::shared_ptr<AssumeRoleWithSAMLInput> input) override;
  ivrixiface::OutputAndError<AssumeRoleWithSAMLOutput> AssumeRoleWithSAMLWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleWithSAMLInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentity(
      std::shared_ptr<AssumeRoleWithWebIdentityInput> input) override;
  ivrixiface::RequestAndOutput<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentityRequest(
      std::shared_ptr<AssumeRoleWithWebIdentityInput> input) override;
  ivrixiface::OutputAndError<AssumeRoleWithWebIdentityOutput> AssumeRoleWithWebIdentityWithContext(
      const Context& ctx, std::shared_ptr<AssumeRoleWithWebIdentityInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<DecodeAuthorizationMessageOutput> DecodeAuthorizationMessage(
      std::shared_ptr<DecodeAuthorizationMessageInput> input) override;
  ivrixiface::RequestAndOutput<DecodeAuthorizationMessageOutput> DecodeAuthorizationMessageRequest(
      std::shared_ptr<DecodeAuthorizationMessageInput> input) override;
  ivrixiface::OutputAndError<DecodeAuthorizationMessageOutput>
  DecodeAuthorizationMessageWithContext(const Context& ctx,
                                        std::shared_ptr<DecodeAuthorizationMessageInput> input,
                                        const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<GetAccessKeyInfoOutput> GetAccessKeyInfo(
      std::shared_ptr<GetAccessKeyInfoInput> input) override;
  ivrixiface::RequestAndOutput<GetAccessKeyInfoOutput> GetAccessKeyInfoRequest(
      std::shared_ptr<GetAccessKeyInfoInput> input) override;
  ivrixiface::OutputAndError<GetAccessKeyInfoOutput> GetAccessKeyInfoWithContext(
      const Context& ctx, std::shared_ptr<GetAccessKeyInfoInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<GetCallerIdentityOutput> GetCallerIdentity(
      std::shared_ptr<GetCallerIdentityInput> input) override;
  ivrixiface::RequestAndOutput<GetCallerIdentityOutput> GetCallerIdentityRequest(
      std::shared_ptr<GetCallerIdentityInput> input) override;
  ivrixiface::OutputAndError<GetCallerIdentityOutput> GetCallerIdentityWithContext(
      const Context& ctx, std::shared_ptr<GetCallerIdentityInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<GetFederationTokenOutput> GetFederationToken(
      std::shared_ptr<GetFederationTokenInput> input) override;
  ivrixiface::RequestAndOutput<GetFederationTokenOutput> GetFederationTokenRequest(
      std::shared_ptr<GetFederationTokenInput> input) override;
  ivrixiface::OutputAndError<GetFederationTokenOutput> GetFederationTokenWithContext(
      const Context& ctx, std::shared_ptr<GetFederationTokenInput> input,
      const std::vector<request::Option>& options) override;

  ivrixiface::OutputAndError<GetSessionTokenOutput> GetSessionToken(
      std::shared_ptr<GetSessionTokenInput> input) override;
  ivrixiface::RequestAndOutput<GetSessionTokenOutput> GetSessionTokenRequest(
      std::shared_ptr<GetSessionTokenInput> input) override;
  ivrixiface::OutputAndError<GetSessionTokenOutput> GetSessionTokenWithContext(
      const Context& ctx, std::shared_ptr<GetSessionTokenInput> input,
      const std::vector<request::Option>& options) override;

 private:
  // A request of an operation: the generic client's, then the request hook.
  std::shared_ptr<request::Request> newRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const;
  template <class In, class Out>
  ivrixiface::RequestAndOutput<Out> MakeRequest(const char* name, std::shared_ptr<In> input,
                                                bool unsigned_operation);
  template <class Out>
  static ivrixiface::OutputAndError<Out> Send(ivrixiface::RequestAndOutput<Out> ro);
  template <class Out>
  static ivrixiface::OutputAndError<Out> SendWithContext(
      ivrixiface::RequestAndOutput<Out> ro, const Context& ctx,
      const std::vector<request::Option>& options);

  std::shared_ptr<client::Client> client_;
};

// A client for "ivrix" from the provider's client configuration, with the
// extra configuration values merged over it in order.
std::shared_ptr<Ivrix> New(client::ConfigProvider& provider,
                           const std::vector<const zarq::Config*>& cfgs = {});

}  // namespace zarq::service::ivrix
