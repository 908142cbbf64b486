# Writes the packaged requirement's source: REQUIREMENT_FILE's text as it stands, or the
# requirement of this application build around RUNTIME_FILE's runtime, or "null" without either.
if(REQUIREMENT_FILE)
  file(READ ${REQUIREMENT_FILE} CALDERMOSS_PACKAGED_REQUIREMENT_TEXT)
elseif(RUNTIME_FILE)
  file(READ ${RUNTIME_FILE} runtime)
  string(STRIP "${runtime}" runtime)
  string(REPLACE "\n" "\n  " runtime "${runtime}")
  set(CALDERMOSS_PACKAGED_REQUIREMENT_TEXT "{
  \"kind\": \"caldermoss_required_runtime\",
  \"schemaVersion\": 1,
  \"appVersion\": \"${CALDERMOSS_APP_VERSION}\",
  \"sourceCommit\": \"${CALDERMOSS_SOURCE_COMMIT}\",
  \"appTarget\": \"linux-x86_64\",
  \"runtime\": ${runtime}
}
")
else()
  set(CALDERMOSS_PACKAGED_REQUIREMENT_TEXT "null\n")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
