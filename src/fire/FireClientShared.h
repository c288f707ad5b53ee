// Texts and helpers shared by the files that implement TFireConnection.
#pragma once

#include <string>

#include "fire/FireJson.h"
#include "fire/FireParams.h"

namespace tessaro {

class TFireQuery;

namespace fireclient {

inline constexpr const char* kOpenDatasPath = "fire/datahelp/opendatas";
inline constexpr const char* kNoData = "未能获取到相关数据！";

// The first stream parameter without a stream of a query, as the failure
// text of a call that would have to send it; empty when there is none.
std::string MissingStreamText(TFireQuery& query);

// Parameters of a statement: name, type code, value (blobs and streams as
// Base64), parameter type.
Json CommandParams(const TFireParams& params);

}  // namespace fireclient
}  // namespace tessaro
