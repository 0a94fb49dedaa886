"""Writes a tiny random-weight Llama model that the MLX vision-language server loads as a text model.

The directory holds config.json, model.safetensors, a byte-level BPE tokenizer trained here on a few sentences,
its tokenizer_config.json and a ChatML chat template; nothing is fetched from the hub. The weights and the
tokenizer are the same on every run (fixed seed, fixed corpus), so tests can compare answers across processes.

By default every reply runs to max_tokens. With --brief a reply is one token of plain text and the end token,
whatever its budget: for tests of the road to and from the engine, which would otherwise wait for thousands of
random tokens when the gateway raises a reasoning model's budget.

Usage: python make_tiny_model.py [--brief] OUTPUT_DIRECTORY
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

HIDDEN_SIZE = 64
LAYERS = 2
HEADS = 4
KV_HEADS = 2
INTERMEDIATE_SIZE = 128
VOCAB_SIZE = 384
SEED = 1234

SPECIAL_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
EOS_TOKEN = "<|im_end|>"

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' }}"
    "{% if message['content'] is string %}{{ message['content'] }}"
    "{% else %}{% for part in message['content'] %}"
    "{% if part['type'] == 'text' %}{{ part['text'] }}{% endif %}"
    "{% endfor %}{% endif %}"
    "{{ '<|im_end|>\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "Hello there, how are you today? I am fine, thank you.",
    "A gateway forwards requests from coding clients to a local engine.",
    "def main():\n    print('hello world')\n    return 0\n",
    "Numbers 0 1 2 3 4 5 6 7 8 9 and symbols {} [] () <> = + - * / , . ; :",
]


def build_tokenizer():
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=VOCAB_SIZE,
        special_tokens=SPECIAL_TOKENS,
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tokenizer.train_from_iterator(CORPUS * 4, trainer=trainer)
    return tokenizer


def plain_text_ids(tokenizer) -> list[bool]:
    def plain(token_id: int) -> bool:
        text = tokenizer.decode([token_id], skip_special_tokens=False)
        return text not in SPECIAL_TOKENS and text.isascii() and text.isprintable() and text != ""

    return [plain(i) for i in range(VOCAB_SIZE)]


def model_config(eos_id: int) -> dict:
    return {
        "architectures": ["LlamaForCausalLM"],
        "model_type": "llama",
        "hidden_size": HIDDEN_SIZE,
        "num_hidden_layers": LAYERS,
        "num_attention_heads": HEADS,
        "num_key_value_heads": KV_HEADS,
        "intermediate_size": INTERMEDIATE_SIZE,
        "rms_norm_eps": 1e-5,
        "vocab_size": VOCAB_SIZE,
        "max_position_embeddings": 4096,
        "rope_theta": 10000.0,
        "tie_word_embeddings": False,
        "eos_token_id": eos_id,
        "torch_dtype": "float32",
    }


# The brief model's switch: one component of every token's embedding is large, positive for plain text and
# negative for the rest (the template's markers, whitespace, special tokens), so it carries through both layers
# to the final hidden state; only the end token's output row reads it.
SWITCH_EMBEDDING = 10.0
SWITCH_END_ROW = 8.0


def write_weights(out: Path, config: dict, plain_text_ids: list[bool], brief: bool) -> None:
    import mlx.core as mx
    from mlx.utils import tree_flatten
    from mlx_vlm.models.llama import Model, ModelConfig

    mx.random.seed(SEED)
    model = Model(ModelConfig.from_dict(config))
    weights = dict(tree_flatten(model.parameters()))
    # An untied output head of wide spread makes each next token depend on the whole context, so replies are
    # varied text rather than one token repeated. Only tokens of plain ASCII text keep their row: the others'
    # logit stays 0 while the largest of the plain ones is well above it, so a reply never ends early on an
    # end token nor holds half of a UTF-8 sequence, and always runs to max_tokens.
    head = "language_model.lm_head.weight"
    rows = mx.random.normal(weights[head].shape) * 0.5
    weights[head] = mx.where(mx.array(plain_text_ids)[:, None], rows, 0.0)
    if brief:
        # After the generation prompt (its last token a newline) the end token is far below every plain one, so
        # the reply starts with text; after any plain token it is far above them all, so the reply ends there.
        plain = mx.array(plain_text_ids)
        embed = "language_model.model.embed_tokens.weight"
        switch = mx.where(plain, SWITCH_EMBEDDING, -SWITCH_EMBEDDING)
        weights[embed] = mx.concatenate([switch[:, None], weights[embed][:, 1:]], axis=1)
        head_rows = weights[head]
        head_rows = mx.concatenate([mx.zeros((head_rows.shape[0], 1)), head_rows[:, 1:]], axis=1)
        end_row = mx.zeros((head_rows.shape[1],)).at[0].add(SWITCH_END_ROW)
        weights[head] = mx.where((mx.arange(head_rows.shape[0]) == config["eos_token_id"])[:, None], end_row, head_rows)
    mx.save_safetensors(str(out / "model.safetensors"), weights, metadata={"format": "mlx"})


def write_tokenizer(out: Path, tokenizer) -> int:
    tokenizer.save(str(out / "tokenizer.json"))
    (out / "tokenizer_config.json").write_text(
        json.dumps(
            {
                "tokenizer_class": "PreTrainedTokenizerFast",
                "bos_token": None,
                "eos_token": EOS_TOKEN,
                "pad_token": "<|endoftext|>",
                "unk_token": None,
                "model_max_length": 4096,
                "clean_up_tokenization_spaces": False,
                "chat_template": CHAT_TEMPLATE,
            },
            indent=2,
        )
        + "\n"
    )
    (out / "chat_template.jinja").write_text(CHAT_TEMPLATE)
    return tokenizer.token_to_id(EOS_TOKEN)


def main(argv: list[str]) -> int:
    args = argv[1:]
    brief = "--brief" in args
    args = [a for a in args if a != "--brief"]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out = Path(args[0])
    out.mkdir(parents=True, exist_ok=True)
    tokenizer = build_tokenizer()
    eos_id = write_tokenizer(out, tokenizer)
    config = model_config(eos_id)
    (out / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    (out / "generation_config.json").write_text(json.dumps({"eos_token_id": eos_id}, indent=2) + "\n")
    write_weights(out, config, plain_text_ids(tokenizer), brief)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
