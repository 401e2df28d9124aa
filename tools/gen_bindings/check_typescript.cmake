# Compiles the freshly generated modules with the TypeScript compiler in
# strict mode, then runs the shim's behaviour test under node. A missing
# compiler or node fails the check (scripts/install-deps.sh installs them).
find_program(TSC tsc)
find_program(NODE node)
if(NOT TSC OR NOT NODE)
  message(FATAL_ERROR "tsc and node are needed for the bindings check: run scripts/install-deps.sh")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/ts ${WORK}/js)
execute_process(COMMAND ${GEN} --samples ${WORK}/ts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_bindings --samples failed")
endif()
file(COPY ${WEB_SRC}/ipc.ts DESTINATION ${WORK}/ts)

set(ts ${WORK}/ts/ipc.ts ${WORK}/ts/bindings.ts ${WORK}/ts/sample_bindings.ts ${WORK}/ts/all_types.ts
       ${WORK}/ts/conformance.ts)
execute_process(COMMAND ${TSC} --noEmit --strict --target es2020 --module commonjs ${ts} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tsc --strict rejected the generated modules (in ${WORK}/ts)")
endif()

execute_process(COMMAND ${TSC} --strict --target es2020 --module commonjs --outDir ${WORK}/js ${ts}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tsc could not emit the modules for the shim test")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env QW_BINDINGS_JS=${WORK}/js ${NODE} --test ${SHIM_TEST}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the shim's behaviour test failed")
endif()
