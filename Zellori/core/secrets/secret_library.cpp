#include "Zellori/core/secrets/secret_library.h"

#include "common/loaded_library.h"

namespace zellori {
namespace {

constexpr char libraryName[] = "libsecret-1.so.0";

SecretLibrary load() {
    // By its ABI name, as the dynamic linker would have looked it up.
    const LoadedLibrary library(libraryName, libraryName);
    SecretLibrary secret{};
    library.resolve("secret_schema_new", secret.schemaNew);
    library.resolve("secret_password_lookup_binary_sync", secret.passwordLookupBinarySync);
    library.resolve("secret_password_store_binary_sync", secret.passwordStoreBinarySync);
    library.resolve("secret_password_clear_sync", secret.passwordClearSync);
    library.resolve("secret_service_get_sync", secret.serviceGetSync);
    library.resolve("secret_service_search_sync", secret.serviceSearchSync);
    library.resolve("secret_attributes_build", secret.attributesBuild);
    library.resolve("secret_item_set_secret_sync", secret.itemSetSecretSync);
    library.resolve("secret_value_new", secret.valueNew);
    library.resolve("secret_value_get", secret.valueGet);
    library.resolve("secret_value_unref", secret.valueUnref);
    library.resolve("g_object_unref", secret.objectUnref);
    library.resolve("g_error_free", secret.errorFree);
    library.resolve("g_list_free_full", secret.listFreeFull);
    library.resolve("g_hash_table_unref", secret.hashTableUnref);
    return secret;
}

}  // namespace

const SecretLibrary& SecretLibrary::get() {
    // The library stays loaded for the life of the process; a failed load is retried next time.
    static const SecretLibrary library = load();
    return library;
}

}  // namespace zellori
