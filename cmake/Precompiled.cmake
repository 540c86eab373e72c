# Precompiled headers. Half of a translation unit's compile time here went into parsing the same
# Qt, QCoro and standard headers again; each library parses them once into a precompiled header.
# The tests of a folder that link the same libraries share one.
option(TROV_PRECOMPILED_HEADERS "Precompile the Qt, QCoro and standard headers every target uses" ON)

# Header sets, each usable by a target that links what its headers need.
set(TROV_PCH_qt # Qt6::Core
  <algorithm> <functional> <memory> <optional> <utility> <vector>
  <QByteArray> <QDateTime> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QList>
  <QObject> <QPointer> <QRegularExpression> <QString> <QStringList> <QUrl> <QUuid>)
set(TROV_PCH_coro <QCoroTask> <QCoroSignal>) # QCoro6::Core
set(TROV_PCH_network <QNetworkAccessManager> <QNetworkReply> <QNetworkRequest> <QUrlQuery>) # Qt6::Network
set(TROV_PCH_coronetwork <QCoroNetworkReply>) # QCoro6::Network
set(TROV_PCH_engine # TrovEngine's Qt and QCoro modules
  <QCoreApplication> <QDir> <QFile> <QFileInfo> <QMimeData> <QTimer> <QWebSocket>
  <QCoroTimer> <QCoroWebSocket>)
set(TROV_PCH_gui <QApplication> <QBoxLayout> <QKeyEvent> <QLabel> <QPainter> <QPushButton> <QWidget>) # Qt6::Widgets
set(TROV_PCH_server <QFile> <QHostAddress> <QSqlError> <QSqlQuery> <QTimer> <QWebSocket>) # TrovServerCore's modules

# The sets of each library, by what it links.
set(TROV_PCH_SETS_TrovCore qt coro network coronetwork)
set(TROV_PCH_SETS_QuorrelCore ${TROV_PCH_SETS_TrovCore})
set(TROV_PCH_SETS_TrovEngine ${TROV_PCH_SETS_TrovCore} engine)
set(TROV_PCH_SETS_TrovGui ${TROV_PCH_SETS_TrovEngine} gui)
set(TROV_PCH_SETS_TrovServerCore qt network server)

# trov_precompile_headers(TARGET SET...): the target precompiles the headers of the named sets.
function(trov_precompile_headers target)
  if(NOT TROV_PRECOMPILED_HEADERS)
    return()
  endif()
  set(headers)
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${TROV_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# trov_reuse_precompiled_headers(TARGET LIBRARY): a program built with its library's flags uses the
# library's precompiled header.
function(trov_reuse_precompiled_headers target library)
  if(TROV_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${library})
  endif()
endfunction()

# Test code is compiled without optimisation, also in the optimised and the sanitizer builds:
# generating optimised code took half of each test's compile time (tst_twodevices under the
# sanitizers: 44 s at -O1 with a precompiled header, 26 s at -O0 without), and the code under test,
# in the libraries, keeps the build's flags. GCC refuses a precompiled header made at another
# optimisation level, so tests get headers of their own, made with these options too.
set(TROV_TEST_COMPILE_OPTIONS -O0)

# trov_precompile_test_headers(TARGET LIBS...): a test uses a precompiled header with the sets of
# the first of our libraries it links, shared by all tests that link it. GCC takes a precompiled
# header made with other macro definitions as long as none of them is used in it; the one that
# differs here, the folder Qt's test module defines for each test, is only used by QtTest's headers,
# which each test therefore parses itself. Tests that link only Qt modules share a header made by a
# small target of their own when two or more link the same modules; a lone one parses its headers
# itself (making the header would cost more than it saves).
function(trov_precompile_test_headers target)
  if(NOT TROV_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(library TrovGui TrovEngine QuorrelCore TrovCore TrovServerCore)
    if(library IN_LIST ARGN)
      set(host trov_test_pch_${library})
      if(NOT TARGET ${host})
        trov_test_pch_host(${host} ${library})
        trov_precompile_headers(${host} ${TROV_PCH_SETS_${library}})
      endif()
      target_precompile_headers(${target} REUSE_FROM ${host})
      return()
    endif()
  endforeach()
  set(libs ${ARGN})
  list(SORT libs)
  string(MAKE_C_IDENTIFIER "${libs}" key)
  set(host trov_test_pch_${key})
  if(TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
    return()
  endif()
  get_property(first GLOBAL PROPERTY TROV_TEST_PCH_FIRST_${key})
  if(NOT first)
    set_property(GLOBAL PROPERTY TROV_TEST_PCH_FIRST_${key} ${target})
    return()
  endif()
  trov_test_pch_host(${host} ${libs})
  set(sets qt)
  foreach(lib IN LISTS libs)
    if(lib STREQUAL "Qt6::Network")
      list(APPEND sets network)
    endif()
  endforeach()
  trov_precompile_headers(${host} ${sets})
  target_precompile_headers(${first} REUSE_FROM ${host})
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# trov_test_pch_host(NAME LIBS...): an empty target compiled as the tests that link LIBS are, to make
# their precompiled header.
function(trov_test_pch_host host)
  set(empty ${PROJECT_BINARY_DIR}/trov_pch_host.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  add_library(${host} OBJECT ${empty})
  set_target_properties(${host} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${host} PRIVATE ${ARGN})
  target_compile_options(${host} PRIVATE ${TROV_TEST_COMPILE_OPTIONS})
endfunction()
