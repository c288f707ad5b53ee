// TFireQuery: the remote query dataset, an in-memory table that carries its
// request description (DataInfo) to the data server through a connection.
// The dataset exchange of TFireConnection fills and saves it.
#pragma once

#include <string>

#include "fire/FireMemTable.h"
#include "fire/FireMyDataInfo.h"

namespace tessaro {

class TFireConnection;

class TFireQuery : public TFireMemTable {
  public:
    // `name` is the component name used in texts ("加载" + Name + "数据集失败").
    explicit TFireQuery(std::string name = "") : FName(std::move(name)) {}

    const std::string& Name() const { return FName; }
    TFireMyDataInfo& DataInfo() { return FDataInfo; }
    const TFireMyDataInfo& DataInfo() const { return FDataInfo; }
    TFireConnection* Connection() const { return FConnection; }
    void SetConnection(TFireConnection* connection) { FConnection = connection; }

  private:
    std::string FName;
    TFireMyDataInfo FDataInfo;
    TFireConnection* FConnection = nullptr;
};

}  // namespace tessaro
