#include "Zellori/core/secrets/secret_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zellori {
namespace {

// The library's ABI name, as the dynamic linker would have looked it up.
constexpr char libraryName[] = "libsecret-1.so.0";

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr)
        throw std::runtime_error(std::string(libraryName) + " lacks " + name);
}

SecretLibrary load() {
    void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        throw std::runtime_error(std::string("Cannot load ") + libraryName + ": " + ::dlerror());
    SecretLibrary secret{};
    resolve(library, "secret_schema_new", secret.schemaNew);
    resolve(library, "secret_password_lookup_binary_sync", secret.passwordLookupBinarySync);
    resolve(library, "secret_password_store_binary_sync", secret.passwordStoreBinarySync);
    resolve(library, "secret_password_clear_sync", secret.passwordClearSync);
    resolve(library, "secret_service_get_sync", secret.serviceGetSync);
    resolve(library, "secret_service_search_sync", secret.serviceSearchSync);
    resolve(library, "secret_attributes_build", secret.attributesBuild);
    resolve(library, "secret_item_set_secret_sync", secret.itemSetSecretSync);
    resolve(library, "secret_value_new", secret.valueNew);
    resolve(library, "secret_value_get", secret.valueGet);
    resolve(library, "secret_value_unref", secret.valueUnref);
    resolve(library, "g_object_unref", secret.objectUnref);
    resolve(library, "g_error_free", secret.errorFree);
    resolve(library, "g_list_free_full", secret.listFreeFull);
    resolve(library, "g_hash_table_unref", secret.hashTableUnref);
    return secret;
}

}  // namespace

const SecretLibrary& SecretLibrary::get() {
    // The library stays loaded for the life of the process; a failed load is retried next time.
    static const SecretLibrary library = load();
    return library;
}

}  // namespace zellori
