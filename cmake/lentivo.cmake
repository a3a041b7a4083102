# Lentivo and its companions for Wine are built with mingw-w64 by scripts/lib/lentivo-build into
# <build>/windows. Its tests (tests/pages) run them under Wine in a virtual display: one Wine session
# (prefix, display, registrations) is set up per test run by the wine_session fixture, and the tests
# take turns in it.
find_program(TOVA_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(TOVA_WIDL x86_64-w64-mingw32-widl)
find_program(TOVA_WINE wine)
find_program(TOVA_XVFB Xvfb)

if(TOVA_MINGW_CXX AND TOVA_WIDL AND TOVA_WINE AND TOVA_XVFB)
  add_custom_target(lentivo_windows ALL
                    COMMAND ${CMAKE_SOURCE_DIR}/scripts/lib/lentivo-build ${CMAKE_BINARY_DIR}/windows
                    COMMENT "Building Lentivo with mingw-w64" USES_TERMINAL)
  set(session ${CMAKE_BINARY_DIR}/wine)
  add_test(NAME pages_wine_session_start
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/lib/wine-session start ${session} ${CMAKE_BINARY_DIR}/windows)
  add_test(NAME pages_wine_session_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/lib/wine-session stop ${session})
  set_tests_properties(pages_wine_session_start PROPERTIES FIXTURES_SETUP wine_session RESOURCE_LOCK wine
                       TIMEOUT 300)
  set_tests_properties(pages_wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session RESOURCE_LOCK wine)
  set(TOVA_TEST_PROPERTIES_test_pages FIXTURES_REQUIRED wine_session RESOURCE_LOCK wine)
else()
  message(WARNING "mingw-w64, widl, wine or Xvfb missing: Lentivo is not built and its tests are disabled "
                  "(./scripts/deps installs them)")
  set(TOVA_TEST_PROPERTIES_test_pages DISABLED TRUE)
endif()
