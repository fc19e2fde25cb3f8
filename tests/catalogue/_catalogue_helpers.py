PLATFORM = "urn:quarvel:dataPlatform:snowflake"


def ds_urn(name: str) -> str:
    return f"urn:quarvel:dataset:({PLATFORM},{name},PROD)"
