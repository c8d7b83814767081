# The module for Windows: torquill_python.pyd, compiled against CPython's
# Windows headers and linked against python3.dll, the stable ABI, through an
# import library made from its export list. packaging/windows/python_sdk.py provides both.
set(TORQUILL_PYTHON_SDK "" CACHE PATH "Folder with CPython's Windows headers (include/) and python3.def")
if(NOT EXISTS "${TORQUILL_PYTHON_SDK}/include/Python.h" OR NOT EXISTS "${TORQUILL_PYTHON_SDK}/python3.def")
  message(FATAL_ERROR "TORQUILL_PYTHON_SDK must name the output of packaging/windows/python_sdk.py")
endif()

set(python3_import_library ${CMAKE_CURRENT_BINARY_DIR}/libpython3.dll.a)
add_custom_command(
  OUTPUT ${python3_import_library}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${TORQUILL_PYTHON_SDK}/python3.def --dllname python3.dll
          --output-lib ${python3_import_library}
  DEPENDS ${TORQUILL_PYTHON_SDK}/python3.def
  COMMENT "Import library for python3.dll")
add_custom_target(python3_import_library DEPENDS ${python3_import_library})

add_library(torquill_python MODULE ${TORQUILL_MODULE_SOURCES})
add_dependencies(torquill_python python3_import_library)
set_target_properties(torquill_python PROPERTIES PREFIX "" SUFFIX ".pyd")
target_include_directories(torquill_python SYSTEM PRIVATE ${TORQUILL_PYTHON_SDK}/include)
# The same limited-API level as the Linux build.
target_compile_definitions(torquill_python PRIVATE Py_LIMITED_API=0x03080000)
target_compile_options(torquill_python PRIVATE ${TORQUILL_WARNINGS})
# Only PyInit_torquill_python is marked for export, so the linker exports
# nothing else; -static keeps the C++ runtime inside the .pyd.
target_link_libraries(torquill_python PRIVATE torquill_internals ${python3_import_library})
target_link_options(torquill_python PRIVATE -static -s -Wl,--exclude-all-symbols)
install(TARGETS torquill_python LIBRARY DESTINATION .)
