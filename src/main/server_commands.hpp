#pragma once
// The page's account, list, deletion and quota commands: each checks its
// arguments or the saved settings, runs its server call and answers with
// compact JSON or the error text that the page shows.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantrel {

// {"api_key":...,"email":...}, from the server address that the page sends.
Result<std::string> login_account(std::string_view server_url, std::string_view email, std::string_view password);
Result<std::string> register_account(std::string_view server_url, std::string_view email, std::string_view password);

// null; the saved api_key is emptied once the server has deleted the account.
Result<std::string> delete_account(std::string_view password);

// {"limit":...,"uploads":[...],"used":...}
Result<std::string> list_uploads();
// {"used":...,"limit":...}
Result<std::string> delete_upload(std::string_view file_id);
Result<std::string> check_quota();

}  // namespace vantrel
