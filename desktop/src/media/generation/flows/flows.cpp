/*
 * Builds the table that ties provider operations to the flow objects that run them, and the pair
 * of claim validators for Together and Higgsfield. Service addresses and HTTP settings are read
 * from the environment once per call and shared by the Gemini-based flows, while the Together,
 * Higgsfield and OpenAI flows start from their own default settings. Both results are plain values
 * for the caller to hand on to the runner and the coordinator.
 */
#include "media/generation/flows/flows.hpp"

#include <memory>

#include "media/analysis/gemini_client/gemini_client.hpp"
#include "media/generation/download/download.hpp"
#include "media/generation/providers/gemini_speech/gemini_speech.hpp"
#include "media/generation/providers/higgsfield/flow/higgsfield_flow.hpp"
#include "media/generation/providers/higgsfield/higgsfield.hpp"
#include "media/generation/providers/lyria/lyria.hpp"
#include "media/generation/providers/omni/flow/omni_flow.hpp"
#include "media/generation/providers/omni/retrieval/omni_retrieval.hpp"
#include "media/generation/providers/openai_speech/openai_speech.hpp"
#include "media/generation/providers/together/capability/together_capability.hpp"
#include "media/generation/providers/together/flow/together_flow.hpp"
#include "media/generation/providers/veo/veo.hpp"
#include "media/generation/transport/transport.hpp"
#include "providers/keys/endpoints/endpoints.hpp"

namespace caldermoss::media_generation::flows {

using provider_types::Operation;

runner::FlowTable production() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  transport::MediaTransport gemini(endpoints.gemini, endpoints.http);
  // Left at its defaults: the build's download hosts, the steady clock and a limit of 600 seconds.
  // The Veo flow and both Omni flows receive it.
  download::FetchSettings fetch;
  artifact_analysis::gemini_transport::Transport files_transport;
  files_transport.http = endpoints.http;
  // One object serves both the video and the reconcile operation in the table, so whatever it
  // holds is common to the two. The same goes for Higgsfield.
  auto together = std::make_shared<together_flow::TogetherFlow>(together_flow::default_settings());
  auto higgsfield =
      std::make_shared<higgsfield_flow::HiggsfieldFlow>(higgsfield_flow::default_settings());

  runner::FlowTable table;
  // An operation with no entry here gets no flow from this function, so a new one needs its own
  // line.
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

// The two functions are matched by position: Together's rule first, Higgsfield's second.
capability::DelegatedRules delegated_rules() {
  return {together_capability::validate, higgsfield::validate};
}

}  // namespace caldermoss::media_generation::flows
