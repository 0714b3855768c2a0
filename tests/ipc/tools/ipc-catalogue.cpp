// Prints the IPC command and event catalogue as ui/bindings/catalogue.json holds it.
//   ipc-catalogue > ui/bindings/catalogue.json

#include "ipc/bindings.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

int main() {
    std::puts(vo::ipc::catalogue_json().dump(2).c_str());
    return 0;
}
