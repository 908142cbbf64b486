# cmake -DINPUT=<executable> -DTEMPLATE=<digest.cpp.in> -DOUTPUT=<digest.cpp> -P generate_digest.cmake
cmake_minimum_required(VERSION 3.25)
file(SHA256 "${INPUT}" digest)
file(READ "${TEMPLATE}" content)
string(REPLACE "SIDECAR_DIGEST_PLACEHOLDER" "${digest}" content "${content}")
file(WRITE "${OUTPUT}" "${content}")
