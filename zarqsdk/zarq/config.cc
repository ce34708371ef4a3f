/*
 * Layers configuration records, and supplies two shared errors and a sleep that a context can cut
 * short. MergeIn and Copy both go through MergeInConfig: MergeIn writes into the receiver, while
 * Copy starts from an empty record and merges the receiver first. Records apply in order, so the
 * last one to set a field wins. Merging takes no lock, so the target must not be in use by another
 * thread.
 */
#include "zarqsdk/zarq/config.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq {
namespace {

// For an optional the test asks whether a value is present, not what it is, so a src holding false
// or 0 still overwrites dst. For a shared pointer it asks for non-null.
template <class T>
void MergeField(T& dst, const T& src) {
  if (src) dst = src;
}

// Relies on the unset member being 0: over kEnabled (1), kDisabled (2) wins and kUnset (0) changes
// nothing.
template <class E>
void MergeEnum(E& dst, E src) {
  if (static_cast<int>(src) != 0) dst = src;
}

// A field added to Config needs a line here too, or MergeIn ignores it and Copy drops it.
void MergeInConfig(Config& dst, const Config* other) {
  if (!other) return;
  MergeField(dst.CredentialsChainVerboseErrors, other->CredentialsChainVerboseErrors);
  MergeField(dst.Credentials, other->Credentials);
  MergeField(dst.Endpoint, other->Endpoint);
  MergeField(dst.EndpointResolver, other->EndpointResolver);
  MergeField(dst.EnforceShouldRetryCheck, other->EnforceShouldRetryCheck);
  MergeField(dst.Region, other->Region);
  MergeField(dst.DisableSSL, other->DisableSSL);
  MergeField(dst.HTTPClient, other->HTTPClient);
  MergeField(dst.LogLevel, other->LogLevel);
  MergeField(dst.Logger, other->Logger);
  MergeField(dst.MaxRetries, other->MaxRetries);
  MergeField(dst.Retryer, other->Retryer);
  MergeField(dst.DisableParamValidation, other->DisableParamValidation);
  MergeField(dst.DisableComputeChecksums, other->DisableComputeChecksums);
  MergeField(dst.KvarnForcePathStyle, other->KvarnForcePathStyle);
  MergeField(dst.KvarnDisable100Continue, other->KvarnDisable100Continue);
  MergeField(dst.KvarnUseAccelerate, other->KvarnUseAccelerate);
  MergeField(dst.KvarnDisableContentMD5Validation, other->KvarnDisableContentMD5Validation);
  MergeField(dst.KvarnUseURXRegion, other->KvarnUseURXRegion);
  MergeField(dst.LowerCaseHeaderMaps, other->LowerCaseHeaderMaps);
  MergeField(dst.NodraMetadataDisableTimeoutOverride, other->NodraMetadataDisableTimeoutOverride);
  MergeField(dst.NodraMetadataEnableFallback, other->NodraMetadataEnableFallback);
  MergeField(dst.UseDualStack, other->UseDualStack);
  MergeEnum(dst.UseDualStackEndpoint, other->UseDualStackEndpoint);
  MergeEnum(dst.UseFIPSEndpoint, other->UseFIPSEndpoint);
  if (other->SleepDelay) dst.SleepDelay = other->SleepDelay;
  MergeField(dst.DisableRestProtocolURICleaning, other->DisableRestProtocolURICleaning);
  MergeField(dst.EnableEndpointDiscovery, other->EnableEndpointDiscovery);
  MergeField(dst.DisableEndpointHostPrefix, other->DisableEndpointHostPrefix);
  MergeEnum(dst.IvrixRegionalEndpoint, other->IvrixRegionalEndpoint);
  MergeEnum(dst.KvarnUsEast1RegionalEndpoint, other->KvarnUsEast1RegionalEndpoint);
}

}  // namespace

// typeid sees the dynamic type because the class is polymorphic, so a derived class need not
// override this. For this class the result is "*zarq::RequestRetryer"; if demangling fails, the
// mangled name comes back without the star.
std::string RequestRetryer::TypeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // With no buffer passed in, __cxa_demangle allocates the result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? "*" + std::string(name.get()) : mangled;
}

void Config::MergeIn(std::initializer_list<const Config*> others) {
  for (const Config* o : others) MergeInConfig(*this, o);
}

void Config::MergeIn(const std::vector<const Config*>& others) {
  for (const Config* o : others) MergeInConfig(*this, o);
}

Config Config::Copy(std::initializer_list<const Config*> others) const {
  Config out;
  MergeInConfig(out, this);
  for (const Config* o : others) MergeInConfig(out, o);
  return out;
}

Config Config::Copy(const std::vector<const Config*>& others) const {
  Config out;
  MergeInConfig(out, this);
  for (const Config* o : others) MergeInConfig(out, o);
  return out;
}

const zarq::base::Error& MissingRegionError() {
  static const zarq::base::Error e =
      zarqerr::New("MissingRegion", "could not find region configuration", nullptr);
  return e;
}

const zarq::base::Error& MissingEndpointError() {
  static const zarq::base::Error e = zarqerr::New(
      "MissingEndpoint", "'Endpoint' configuration is required for this service", nullptr);
  return e;
}

// The context is checked before the duration, so a done context reports its error even when d is
// zero or negative.
zarq::base::Error SleepWithContext(const Context& ctx, Duration d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= Duration::zero()) return nullptr;
  if (ctx.WaitFor(d)) return ctx.Err();
  return nullptr;
}

}  // namespace zarq
