"""The Python OpenAI SDK and the openai-agents runner through the gateway, which stores no responses. A request that
continues an earlier response (`previous_response_id`) or a stored conversation (`conversation`) carries only its
newest items: the gateway refuses it, and the SDK raises BadRequestError at once instead of handing back an answer
given from those items alone. The agent runs the loop of two tools whose engine turns are scripted (ZV_TOOL_LOOP: the
prompt, what each tool returns, the answer); each run's prompt ends in the run's name, by which the test that starts
this script finds the requests the engine received for it."""

import asyncio
import json
import os
import unittest

import agents
import openai

# The runner's traces would otherwise be sent to the vendor's service.
agents.set_tracing_disabled(True)

LOOP = json.loads(os.environ["ZV_TOOL_LOOP"])
MODEL = os.environ["ZV_GGUF_MODEL"]


def client_settings(http_client):
    return {
        "base_url": os.environ["ZV_BASE_URL"] + "/v1",
        "api_key": os.environ["ZV_API_KEY"],
        "max_retries": 0,
        "http_client": http_client(trust_env=False),
    }


def assert_refused(test, raised, member):
    error = raised.exception
    test.assertEqual((error.status_code, error.param, error.type), (400, member, "invalid_request_error"))
    test.assertIn("Send the whole conversation in `input`", error.message)


class ResponsesCreate(unittest.TestCase):
    def test_a_chained_request_raises_at_once(self):
        client = openai.OpenAI(**client_settings(openai.DefaultHttpxClient))
        for member, value in [
            ("previous_response_id", "resp_1"),
            ("conversation", "conv_1"),
            ("conversation", {"id": "conv_1"}),
        ]:
            for stream in (False, True):
                with self.subTest(member=member, value=value, stream=stream):
                    with self.assertRaises(openai.BadRequestError) as raised:
                        client.responses.create(
                            model=MODEL, input="and the weather there?", stream=stream, **{member: value}
                        )
                    assert_refused(self, raised, member)


class AgentRunner(unittest.TestCase):
    def run_agent(self, run, **chaining):
        calls = []

        @agents.function_tool
        def find_city(person: str) -> str:
            """find_city (person)"""
            calls.append(("find_city", {"person": person}))
            return LOOP["city"]

        @agents.function_tool
        def get_weather(city: str) -> str:
            """get_weather (city)"""
            calls.append(("get_weather", {"city": city}))
            return LOOP["weather"]

        model = agents.OpenAIResponsesModel(
            model=MODEL, openai_client=openai.AsyncOpenAI(**client_settings(openai.DefaultAsyncHttpxClient))
        )
        agent = agents.Agent(name="weather", model=model, tools=[find_city, get_weather])
        return calls, agents.Runner.run(agent, f"{LOOP['prompt']} [{run}]", **chaining)

    def test_defaults_send_the_whole_conversation(self):
        calls, running = self.run_agent("agents")
        result = asyncio.run(running)
        self.assertEqual(result.final_output, LOOP["answer"])
        self.assertEqual(calls, [("find_city", {"person": "Ada"}), ("get_weather", {"city": "Lisbon"})])

    # The first turn carries the whole conversation and is answered with the first call; the next would carry only
    # that call's result.
    def test_auto_previous_response_id_fails_at_its_first_chained_turn(self):
        calls, running = self.run_agent("agents chained", auto_previous_response_id=True)
        with self.assertRaises(openai.BadRequestError) as raised:
            asyncio.run(running)
        assert_refused(self, raised, "previous_response_id")
        self.assertEqual(calls, [("find_city", {"person": "Ada"})])

    def test_a_conversation_id_fails_at_once(self):
        calls, running = self.run_agent("agents conversation", conversation_id="conv_1")
        with self.assertRaises(openai.BadRequestError) as raised:
            asyncio.run(running)
        assert_refused(self, raised, "conversation")
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
