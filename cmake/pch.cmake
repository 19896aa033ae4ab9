# One precompiled header for the heavy headers (Asio, Beast, JSON), built once and reused by
# every target that includes them. Targets opt in with tw_use_pch().
add_library(tw_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(tw_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json)
target_precompile_headers(tw_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch.h)

function(tw_use_pch target)
  target_precompile_headers(${target} REUSE_FROM tw_pch)
endfunction()
