#pragma once
// The server calls behind the page's account, list, deletion and quota
// commands: one HTTP exchange each on a fresh client, their failures as the
// texts that the page shows. The base address is used as given, less its
// trailing "/" characters.

#include <string_view>

#include "common/result.hpp"
#include "upload/http_client.hpp"
#include "upload/records.hpp"

namespace vantrel {

// POST {base}/api/login and {base}/api/register with {"email","password"}.
Result<AuthResponse> server_login(std::string_view base, std::string_view email, std::string_view password,
                                  const HttpLimits& limits = call_limits);
Result<AuthResponse> server_register(std::string_view base, std::string_view email, std::string_view password,
                                     const HttpLimits& limits = call_limits);

// DELETE {base}/api/account with the key and {"password"}; the reply body is not read.
Result<void> server_delete_account(std::string_view base, std::string_view api_key, std::string_view password,
                                   const HttpLimits& limits = call_limits);

// GET {base}/api/uploads, DELETE {base}/api/upload/{id}, GET {base}/api/quota, with the key.
Result<ListResponse> server_list_uploads(std::string_view base, std::string_view api_key,
                                         const HttpLimits& limits = call_limits);
Result<DeleteResponse> server_delete_upload(std::string_view base, std::string_view api_key, std::string_view id,
                                            const HttpLimits& limits = call_limits);
Result<QuotaResponse> server_check_quota(std::string_view base, std::string_view api_key,
                                         const HttpLimits& limits = call_limits);

}  // namespace vantrel
