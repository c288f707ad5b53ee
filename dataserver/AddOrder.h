// "tessaro-dataserver --add-order": puts a file on the file web server or
// the cloud disk under the names the program asks for, whole or cut into
// parts, and inserts its order in status 6.
#pragma once

#include <string>
#include <vector>

#include "dataserver/OrderStorage.h"

namespace tessaro::dataserver {

struct AddOrderCommand {
    std::string database = "tessaro-demo.db";
    std::string comId;
    std::string file;
    int parts = 0;  // 0: whole on the file web server, one part on the cloud disk
    int place = kFileWebServer;
    OrderFolders folders;
    std::string customer = "客户";  // CName: the program's folder and file name
};

// Parses "--add-order" and its flags; throws std::invalid_argument for wrong usage.
AddOrderCommand ParseAddOrderArguments(const std::vector<std::string>& args);

// Copies the file into place and inserts the order; returns its GRID.
// Throws std::runtime_error (nothing is left behind) when it cannot.
std::string AddOrder(const AddOrderCommand& command);

}  // namespace tessaro::dataserver
