/*
 * Picks an entry's name by its application type and copies the Windows parts out of an application
 * record.
 */
#include "baxtrel/utils/types/types.h"

#include <stdexcept>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::types {

std::string WinInventoryInfo::AppName() const {
  if (AppType == "IIS") return SiteName;
  if (AppType == "Service") return ServiceName;
  throw std::logic_error(zarq::base::Sprintf("unsupported appType %s", AppType));
}

std::string InventoryInfo::GetName() const {
  if (AppType == "IIS") return SiteName;
  if (AppType == "Service") return ServiceName;
  return "";
}

WinAppUnitInfo ToWinAppUnitInfo(const AppUnitInfo& unit) {
  WinAppUnitInfo out;
  out.Q2VTemplateVersion = unit.Q2VTemplateVersion;
  out.CTime = unit.CTime;
  // An absent part stays absent in the result; a present one is copied as its Windows base, so
  // later changes to unit don't reach the copy.
  if (unit.ContainerParams) out.ContainerParams = unit.ContainerParams->GetWinContInfo();
  if (unit.AnalysisInfo) out.AnalysisInfo = unit.AnalysisInfo->GetWinAnalysisInfo();
  return out;
}

}  // namespace baxtrel::types
