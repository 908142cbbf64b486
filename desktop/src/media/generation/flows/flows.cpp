#include "media_generation/flows/flows.hpp"

#include <memory>

#include "artifact_analysis/gemini_client/gemini_client.hpp"
#include "media_generation/download/download.hpp"
#include "media_generation/gemini_speech/gemini_speech.hpp"
#include "media_generation/higgsfield/higgsfield.hpp"
#include "media_generation/higgsfield_flow/higgsfield_flow.hpp"
#include "media_generation/lyria/lyria.hpp"
#include "media_generation/omni_flow/omni_flow.hpp"
#include "media_generation/omni_retrieval/omni_retrieval.hpp"
#include "media_generation/openai_speech/openai_speech.hpp"
#include "media_generation/together_capability/together_capability.hpp"
#include "media_generation/together_flow/together_flow.hpp"
#include "media_generation/transport/transport.hpp"
#include "media_generation/veo/veo.hpp"
#include "provider_keys/endpoints/endpoints.hpp"

namespace caldermoss::media_generation::flows {

using provider_types::Operation;

runner::FlowTable production() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  transport::MediaTransport gemini(endpoints.gemini, endpoints.http);
  download::FetchSettings fetch;
  artifact_analysis::gemini_transport::Transport files_transport;
  files_transport.http = endpoints.http;
  auto together = std::make_shared<together_flow::TogetherFlow>(together_flow::default_settings());
  auto higgsfield =
      std::make_shared<higgsfield_flow::HiggsfieldFlow>(higgsfield_flow::default_settings());

  runner::FlowTable table;
  table
      .set(Operation::openai_speech, std::make_shared<openai_speech::OpenAiSpeechFlow>(
                                         openai_speech::OpenAiSpeechClient::production()))
      .set(Operation::gemini_speech, std::make_shared<gemini_speech::GeminiSpeechFlow>(gemini))
      .set(Operation::lyria_interaction, std::make_shared<lyria::LyriaFlow>(gemini))
      .set(Operation::veo_reconcile, std::make_shared<veo::VeoFlow>(gemini, fetch))
      .set(Operation::omni_retrieve,
           std::make_shared<omni_retrieval::OmniRetrieveFlow>(gemini, fetch))
      .set(Operation::omni_interaction,
           std::make_shared<omni_flow::OmniFlow>(
               omni_flow::OmniSettings{gemini,
                                       artifact_analysis::gemini_client::GeminiArtifactClient(
                                           endpoints.gemini, files_transport),
                                       fetch, capability::valid_interaction_handle}))
      .set(Operation::together_video, together)
      .set(Operation::together_reconcile, together)
      .set(Operation::higgsfield_video, higgsfield)
      .set(Operation::higgsfield_reconcile, higgsfield);
  return table;
}

capability::DelegatedRules delegated_rules() {
  return {together_capability::validate, higgsfield::validate};
}

}  // namespace caldermoss::media_generation::flows
